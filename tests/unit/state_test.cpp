#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "as_nobody.hpp"
#include "errors.hpp"
#include "state.hpp"
#include "tempdir.hpp"

using namespace sv_app;
using sv_test::read_file;
using sv_test::TempDir;
using sv_test::write_file;

namespace {

struct Install {
    TempDir dir;
    std::string cfg = dir / "sv_config.json";
    std::string acfg = dir / "에이전트설정.json";
    std::string role = dir / "sv_role.txt";
};

unsigned file_mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Old agent settings kept aside by a rewrite.
std::vector<std::string> aside_files(const Install& in) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(in.dir.path()))
        if (e.path().filename().string().rfind("에이전트설정.json.broken-", 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(ReadJson, FallsBackToAnEmptyObject) {
    Install in;
    struct Case { const char* what; std::optional<std::string> content; std::string dump; } cases[] = {
        {"missing", std::nullopt, "{}"},
        {"empty", "", "{}"},
        {"corrupt", "{\"a\": ", "{}"},
        {"not UTF-8", "{\"a\": \"\xff\"}", "{}"},
        {"byte-order mark accepted", "\xEF\xBB\xBF{\"a\": 1}", "{\"a\":1}"},
        {"array kept as is", "[1,2]", "[1,2]"},
        {"order kept", "{\"z\": 1, \"a\": 2}", "{\"z\":1,\"a\":2}"},
    };
    for (const auto& c : cases) {
        std::remove(in.acfg.c_str());
        if (c.content) write_file(in.acfg, *c.content);
        EXPECT_EQ(read_json(in.acfg).dump(), c.dump) << c.what;
    }
}

TEST(JsonForm, BytesOnDisk) {
    struct Case { std::string json; std::string text; } cases[] = {
        {"{}", "{}"},
        {R"({"clinic_code":"SEOUL01","clinic_name":"서울치과","port":8100,"lan":true,"central_url":"https://c"})",
         "{\r\n  \"clinic_code\": \"SEOUL01\",\r\n  \"clinic_name\": \"서울치과\",\r\n  \"port\": 8100,\r\n"
         "  \"lan\": true,\r\n  \"central_url\": \"https://c\"\r\n}"},
        {R"({"nested":{"a":[1,"x\ny"]},"e":[],"o":{}})",
         "{\r\n  \"nested\": {\r\n    \"a\": [\r\n      1,\r\n      \"x\\ny\"\r\n    ]\r\n  },\r\n"
         "  \"e\": [],\r\n  \"o\": {}\r\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(json::parse(c.json)), c.text);
}

TEST(JsonForm, WriteReplacesWholeAndKeepsMode) {
    Install in;
    write_json(in.cfg, json::parse(R"({"a":"가"})"));
    EXPECT_EQ(read_file(in.cfg), "{\r\n  \"a\": \"가\"\r\n}");
    const mode_t um = umask(022);
    umask(um);
    EXPECT_EQ(file_mode(in.cfg), 0644u & ~um);
    chmod(in.cfg.c_str(), 0640);  // set by hand: a replacement keeps it
    write_json(in.cfg, json::object());
    EXPECT_EQ(read_file(in.cfg), "{}");
    EXPECT_EQ(file_mode(in.cfg), 0640u);
    // A new file follows the umask; a secret loses what group and others had.
    const mode_t before = umask(027);
    write_json(in.dir / "new.json", json::object());
    umask(before);
    EXPECT_EQ(file_mode(in.dir / "new.json"), 0640u);
    write_json(in.cfg, json::object(), 0600);
    EXPECT_EQ(file_mode(in.cfg), 0600u);
    std::filesystem::remove(in.dir / "new.json");
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(in.dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(JsonForm, UnwritableFolderIsAWriteErrorInKoreanAndLeavesTheOldFile) {
    Install in;
    write_file(in.acfg, "{\"keep\": 1}");
    chmod(in.dir.path().c_str(), 0755);  // readable by everyone, writable by its owner only
    const int status = sv_test::as_nobody([&] {
        try {
            rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
            return 1;
        } catch (const WriteError& e) {
            return std::string(e.what()).find("권한이 없습니다") != std::string::npos ? 0 : 2;
        } catch (...) {
            return 3;
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(in.acfg), "{\"keep\": 1}");
}

TEST(Rewrite, AFileThisUserMayNotReadIsMovedAsideWhole) {
    // Another account's settings file (owner-only) in a folder this user may write to.
    Install in;
    const std::string old = "{\"db_password\": \"secret\"}";
    write_file(in.acfg, old);
    chmod(in.acfg.c_str(), 0600);
    chmod(in.dir.path().c_str(), 0777);
    const int status = sv_test::as_nobody([&] {
        try {
            rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
            return 0;
        } catch (...) {
            return 1;
        }
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(in.acfg), "{\r\n  \"clinic_code\": \"A\"\r\n}");
    const auto aside = aside_files(in);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), old);
    EXPECT_EQ(file_mode(aside[0]), 0600u);
}

TEST(JsonForm, FailedRenameIsAWriteErrorAndLeavesNoTemporary) {
    Install in;
    // A folder where the file should be: the rename cannot replace it, even as root.
    std::filesystem::create_directory(in.acfg);
    EXPECT_THROW(rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}}), WriteError);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(in.dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(InstalledRole, Table) {
    Install in;
    struct Case { std::optional<std::string> content; std::string role; } cases[] = {
        {std::nullopt, ""},
        {"server", "server"},
        {"  CLIENT \r\n", "client"},
        {"\u3000Server\u3000", "server"},
        {"clients", ""},
        {"client server", ""},
        {"", ""},
        {"\xff", ""},
        {"\xEF\xBB\xBF" "client\r\n", "client"},  // saved by a Windows editor
    };
    for (const auto& c : cases) {
        std::remove(in.role.c_str());
        if (c.content) write_file(in.role, *c.content);
        EXPECT_EQ(installed_role(in.role), c.role) << (c.content ? *c.content : "(missing)");
    }
}

TEST(Mode, Table) {
    struct Case {
        const char* what;
        std::optional<std::string> cfg, acfg;
        std::string mode, url;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, "", ""},
        {"empty config is still a server", "", std::nullopt, "server", "http://127.0.0.1:8100"},
        {"corrupt config", "{port:", std::nullopt, "server", "http://127.0.0.1:8100"},
        {"config without port", R"({"clinic_code":"A"})", std::nullopt, "server", "http://127.0.0.1:8100"},
        {"server wins over client", R"({"port":9000,"lan":true})",
         R"({"client_only":true,"central_url":"http://10.0.0.2:8100"})", "server", "http://127.0.0.1:9000"},
        {"client", std::nullopt, R"({"client_only":true,"central_url":"http://10.0.0.2:8100//"})", "client",
         "http://10.0.0.2:8100"},
        {"client_only without url", std::nullopt, R"({"client_only":true})", "", ""},
        {"client_only with empty url", std::nullopt, R"({"client_only":true,"central_url":""})", "", ""},
        {"client_only false", std::nullopt, R"({"client_only":false,"central_url":"http://a:1"})", "", ""},
        {"client_only zero", std::nullopt, R"({"client_only":0,"central_url":"http://a:1"})", "", ""},
        {"client_only empty list", std::nullopt, R"({"client_only":[],"central_url":"http://a:1"})", "", ""},
        {"client_only text counts", std::nullopt, R"({"client_only":"yes","central_url":"http://a:1"})", "client",
         "http://a:1"},
        {"server agent settings alone", std::nullopt, R"({"central_url":"http://10.0.0.1:8100"})", "", ""},
        {"corrupt agent settings", std::nullopt, "{", "", ""},
    };
    for (const auto& c : cases) {
        Install in;
        if (c.cfg) write_file(in.cfg, *c.cfg);
        if (c.acfg) write_file(in.acfg, *c.acfg);
        EXPECT_EQ(mode(in.cfg, in.acfg), c.mode) << c.what;
        EXPECT_EQ(server_url(in.cfg, in.acfg), c.url) << c.what;
    }
}

TEST(ServerUrl, PortValues) {
    struct Case { std::string port; std::optional<std::string> url; } cases[] = {
        {"8100", "http://127.0.0.1:8100"},
        {"\" 9000 \"", "http://127.0.0.1:9000"},
        {"\"+9001\"", "http://127.0.0.1:9001"},
        {"\"-1\"", "http://127.0.0.1:-1"},      // not range-checked
        {"8100.9", "http://127.0.0.1:8100"},    // cut toward zero
        {"-3.7", "http://127.0.0.1:-3"},
        {"true", "http://127.0.0.1:1"},
        {"false", "http://127.0.0.1:0"},
        {"70000", "http://127.0.0.1:70000"},
        {"null", std::nullopt},
        {"[8100]", std::nullopt},
        {"{}", std::nullopt},
        {"\"abc\"", std::nullopt},
        {"\"8100.5\"", std::nullopt},
        {"1e300", std::nullopt},                // would not fit any whole number type
    };
    for (const auto& c : cases) {
        Install in;
        write_file(in.cfg, "{\"port\": " + c.port + "}");
        if (c.url)
            EXPECT_EQ(server_url(in.cfg, in.acfg), *c.url) << c.port;
        else
            EXPECT_THROW(server_url(in.cfg, in.acfg), ConfigError) << c.port;
    }
}

TEST(Mode, TopLevelThatIsNotAnObjectIsAnError) {
    Install in;
    write_file(in.acfg, "[1]");
    EXPECT_THROW(mode(in.cfg, in.acfg), ConfigError);
    Install in2;
    write_file(in2.cfg, "[1]");
    EXPECT_EQ(mode(in2.cfg, in2.acfg), "server");
    EXPECT_THROW(server_url(in2.cfg, in2.acfg), ConfigError);
}

TEST(Rewrite, KeepsOtherMembersAndPlaces) {
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::vector<std::pair<std::string, json>> set;
        std::vector<std::string> remove;
        std::string after;
    } cases[] = {
        {"missing file", std::nullopt, {{"clinic_code", "A"}, {"central_url", "http://x"}}, {},
         "{\r\n  \"clinic_code\": \"A\",\r\n  \"central_url\": \"http://x\"\r\n}"},
        {"other program's member first, existing keeps its place",
         R"({"db_host":"10.0.0.9","clinic_code":"OLD"})", {{"clinic_code", "NEW"}, {"central_url", "http://x"}}, {},
         "{\r\n  \"db_host\": \"10.0.0.9\",\r\n  \"clinic_code\": \"NEW\",\r\n  \"central_url\": \"http://x\"\r\n}"},
        {"corrupt file starts over", "{not json", {{"clinic_code", "A"}}, {},
         "{\r\n  \"clinic_code\": \"A\"\r\n}"},
        {"remove client_only, absent remove is fine",
         R"({"clinic_code":"A","client_only":true,"x":1.5e-7})", {{"clinic_code", "B"}}, {"client_only", "nope"},
         "{\r\n  \"clinic_code\": \"B\",\r\n  \"x\": 1.5e-07\r\n}"},
        {"other members' values kept", "\xEF\xBB\xBF{\"n\": -12, \"big\": 18446744073709551615, \"s\": \"병원\\u0000\"}",
         {{"client_only", true}}, {},
         "{\r\n  \"n\": -12,\r\n  \"big\": 18446744073709551615,\r\n  \"s\": \"병원\\u0000\",\r\n"
         "  \"client_only\": true\r\n}"},
    };
    for (const auto& c : cases) {
        Install in;
        if (c.before) write_file(in.acfg, *c.before);
        rewrite_agent_settings(in.acfg, c.set, c.remove);
        EXPECT_EQ(read_file(in.acfg), c.after) << c.what;
    }
}

TEST(Rewrite, ArrayTopLevelIsRefusedAndUntouched) {
    Install in;
    write_file(in.acfg, "[1, 2]");
    EXPECT_THROW(rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}}), ConfigError);
    EXPECT_EQ(read_file(in.acfg), "[1, 2]");
}

TEST(JsonForm, StaleTemporariesOfKilledWritersAreSwept) {
    Install in;
    const std::string stale = in.dir / ".sv-tmp-stale1", fresh = in.dir / ".sv-tmp-fresh1";
    write_file(stale, "{\"half\": ");
    write_file(fresh, "{\"half\": ");
    struct timeval old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    utimes(stale.c_str(), old);
    write_json(in.cfg, json::object());
    EXPECT_FALSE(sv_test::exists(stale));
    EXPECT_TRUE(sv_test::exists(fresh));  // may belong to a writer still at work
}

TEST(Rewrite, UnparsableOldContentIsKeptAsideBeforeStartingOver) {
    Install in;
    const std::string nested = std::string(30000, '[') + std::string(30000, ']');
    // A hand edit's trailing comma; a value nested too deep to copy or write out safely.
    for (const std::string& old : {std::string("{\"db_password\": \"secret\", }"),
                                  "{\"db_password\": \"secret\", \"x\": " + nested + "}"}) {
        for (const auto& f : aside_files(in)) std::filesystem::remove(f);
        write_file(in.acfg, old);
        rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
        EXPECT_EQ(read_file(in.acfg), "{\r\n  \"clinic_code\": \"A\"\r\n}");
        const auto aside = aside_files(in);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), old);
        EXPECT_EQ(file_mode(aside[0]), 0600u);  // it may hold another program's secrets
    }
}

TEST(ReadJson, DeepNestingCountsAsCorrupt) {
    Install in;
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    write_file(in.cfg, "{\"port\": 9100, \"x\": " + deep + "}");
    EXPECT_EQ(read_json(in.cfg), json::object());
    EXPECT_EQ(mode(in.cfg, in.acfg), "server");
    EXPECT_EQ(server_url(in.cfg, in.acfg), "http://127.0.0.1:8100");
    // Nesting that real files have is read as it is.
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    write_file(in.cfg, "{\"port\": 9100, \"x\": " + shallow + "}");
    EXPECT_EQ(server_url(in.cfg, in.acfg), "http://127.0.0.1:9100");
}
