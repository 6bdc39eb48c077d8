#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "errors.hpp"
#include "files.hpp"
#include "install_fixture.hpp"
#include "os_facts.hpp"
#include "paths.hpp"
#include "state.hpp"
#include "tempdir.hpp"
#include "case_name.hpp"

using namespace sv::core;
using sv::test::aside_files;
using sv::test::Install;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;

namespace {

struct FallbackCase {
    const char* what;
    std::optional<std::string> content;
    std::string dump;
};
const FallbackCase FALLBACK_CASES[] = {
    {"missing", std::nullopt, "{}"},
    {"empty", "", "{}"},
    {"corrupt", "{\"a\": ", "{}"},
    {"not UTF-8", "{\"a\": \"\xff\"}", "{}"},
    {"byte-order mark accepted", "\xEF\xBB\xBF{\"a\": 1}", "{\"a\":1}"},
    {"array kept as is", "[1,2]", "[1,2]"},
    {"order kept", "{\"z\": 1, \"a\": 2}", "{\"z\":1,\"a\":2}"},
};
class Fallback : public testing::TestWithParam<FallbackCase> {};

}  // namespace

TEST_P(Fallback, FallsBackToAnEmptyObject) {
    const FallbackCase& c = GetParam();
    Install in;
    if (c.content) write_file(in.acfg, *c.content);
    EXPECT_EQ(read_json(in.acfg).dump(), c.dump);
}

INSTANTIATE_TEST_SUITE_P(ReadJson, Fallback, testing::ValuesIn(FALLBACK_CASES), sv::test::described<FallbackCase>);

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

TEST(JsonForm, KoreanNamesAreWrittenAndReadAsTheirUtf8) {
    // Folder and file names as the installation has them, written and read back
    // only through the core, then found on disk under exactly those characters.
    Install in;
    const std::filesystem::path folder = std::filesystem::path(in.dir.path()) / u8"셀바린";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string acfg = join(in.dir / "셀바린", "에이전트설정.json");
    rewrite_agent_settings(acfg, {{"clinic_name", "서울치과"}});
    EXPECT_TRUE(file_exists(acfg));
    EXPECT_EQ(read_json(acfg), json({{"clinic_name", "서울치과"}}));
    const std::filesystem::path on_disk = folder / u8"에이전트설정.json";
    EXPECT_TRUE(std::filesystem::is_regular_file(on_disk));
    // Content our reader refuses is edited where it is, under the same name.
    write_file(acfg, "{\"n\": 1e400}");
    rewrite_agent_settings(acfg, {{"clinic_code", "A"}});
    EXPECT_EQ(read_file(acfg), "{\"n\": 1e400, \"clinic_code\": \"A\"}");
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(on_disk.parent_path())) ++files;
    EXPECT_EQ(files, 1);
}

namespace {

struct ReasonCase {
    const char* name;
    std::errc code;
    const char* reason;
};
const ReasonCase REASON_CASES[] = {
    ReasonCase{"PermissionDenied", std::errc::permission_denied, "권한이 없습니다"},
    ReasonCase{"OperationNotPermitted", std::errc::operation_not_permitted, "권한이 없습니다"},
    ReasonCase{"NoSuchFileOrDirectory", std::errc::no_such_file_or_directory, "파일이나 폴더가 없습니다"},
    ReasonCase{"NotADirectory", std::errc::not_a_directory, "경로 중간에 폴더가 아닌 파일이 있습니다"},
    ReasonCase{"IsADirectory", std::errc::is_a_directory, "같은 이름의 폴더가 있습니다"},
    ReasonCase{"NoSpaceOnDevice", std::errc::no_space_on_device, "디스크 공간이 부족합니다"},
    ReasonCase{"ReadOnlyFileSystem", std::errc::read_only_file_system, "읽기 전용 디스크입니다"},
    ReasonCase{"IoError", std::errc::io_error, "디스크를 읽거나 쓰는 중 오류가 났습니다"},
    ReasonCase{"FilenameTooLong", std::errc::filename_too_long, "경로가 너무 깁니다"},
    ReasonCase{"DeviceOrResourceBusy", std::errc::device_or_resource_busy, "다른 프로그램이 사용 중입니다"},
    ReasonCase{"TextFileBusy", std::errc::text_file_busy, "다른 프로그램이 사용 중입니다"},
    ReasonCase{"FileExists", std::errc::file_exists, "같은 이름의 파일이 있습니다"},
    ReasonCase{"FileTooLarge", std::errc::file_too_large, "파일이 너무 큽니다"}
};
class Reason : public testing::TestWithParam<ReasonCase> {};

// A system whose own codes are numbered otherwise (as Win32's are) and which
// says which std::errc each one means.
class Foreign final : public std::error_category {
public:
    const char* name() const noexcept override { return "foreign"; }
    std::string message(int v) const override { return "foreign code " + std::to_string(v); }
    std::error_condition default_error_condition(int v) const noexcept override {
        return v >= 1000 ? std::error_condition(v - 1000, std::generic_category()) : std::error_condition(v, *this);
    }
};

}  // namespace

TEST_P(Reason, ReasonsAreMatchedByMeaningNotByNumber) {
    const ReasonCase& c = GetParam();
    static const Foreign foreign;
    const int value = static_cast<int>(c.code);
    EXPECT_EQ(reason(std::make_error_code(c.code)), c.reason) << value;
    if (const auto own = sv::test::system_code(c.code)) {
        EXPECT_EQ(reason(std::error_code(*own, std::system_category())), c.reason) << *own;
    }
    EXPECT_EQ(reason(std::error_code(1000 + value, foreign)), c.reason) << value;
    // The same number in a system where it means something else is not taken for it.
    EXPECT_EQ(reason(std::error_code(value, foreign)), "foreign code " + std::to_string(value));
}

INSTANTIATE_TEST_SUITE_P(FileErrors, Reason, testing::ValuesIn(REASON_CASES), sv::test::named<ReasonCase>);

TEST(FileErrors, TheProgramsOwnChecksAndCausesWithoutAText) {
    // What the program's own file checks report.
    EXPECT_EQ(reason(sv::platform::FileError::not_regular), "일반 파일이 아닙니다");
    EXPECT_EQ(reason(sv::platform::FileError::link_to_non_file), "링크가 일반 파일이 아닌 것을 가리킵니다");
    // Causes without a Korean text keep the system's own.
    const auto other = std::make_error_code(std::errc::connection_reset);
    EXPECT_EQ(reason(other), other.message());
}

TEST(JsonForm, FailedRenameIsAWriteErrorAndLeavesNoTemporary) {
    Install in;
    // A folder where the file should be: the rename cannot replace it, even as root.
    std::filesystem::create_directory(sv::test::fs_path(in.acfg));
    try {
        rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
        ADD_FAILURE() << "no WriteError";
    } catch (const WriteError& e) {
        EXPECT_EQ(std::string(e.what()), in.acfg + " 파일을 쓰지 못했습니다: 같은 이름의 폴더가 있습니다");
    }
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(in.dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

namespace {

struct RoleCase {
    const char* name;
    std::optional<std::string> content;
    std::string role;
};
const RoleCase ROLE_CASES[] = {
    RoleCase{"Missing", std::nullopt, ""},
    RoleCase{"Server", "server", "server"},
    RoleCase{"CapitalsAndBlanks", "  CLIENT \r\n", "client"},
    RoleCase{"IdeographicSpaces", "\u3000Server\u3000", "server"},
    RoleCase{"ClientsIsNone", "clients", ""},
    RoleCase{"TwoRolesIsNone", "client server", ""},
    RoleCase{"Empty", "", ""},
    RoleCase{"NotUtf8", "\xff", ""},
    RoleCase{"ByteOrderMarkAndCrLf", "\xEF\xBB\xBF" "client\r\n", "client"}  // saved by a Windows editor
};
class RoleFile : public testing::TestWithParam<RoleCase> {};

}  // namespace

TEST_P(RoleFile, Table) {
    const RoleCase& c = GetParam();
    Install in;
    if (c.content) write_file(in.role, *c.content);
    EXPECT_EQ(role_name(installed_role(in.role)), c.role) << (c.content ? *c.content : "(missing)");
}

INSTANTIATE_TEST_SUITE_P(InstalledRole, RoleFile, testing::ValuesIn(ROLE_CASES), sv::test::named<RoleCase>);

namespace {

struct ModeCase {
    const char* what;
    std::optional<std::string> cfg, acfg;
    std::string mode, url;
};
const ModeCase MODE_CASES[] = {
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
class ModeOfFiles : public testing::TestWithParam<ModeCase> {};

}  // namespace

TEST_P(ModeOfFiles, Table) {
    const ModeCase& c = GetParam();
    Install in;
    if (c.cfg) write_file(in.cfg, *c.cfg);
    if (c.acfg) write_file(in.acfg, *c.acfg);
    EXPECT_EQ(role_name(mode(in.cfg, in.acfg)), c.mode);
    EXPECT_EQ(server_url(in.cfg, in.acfg), c.url);
}

INSTANTIATE_TEST_SUITE_P(Mode, ModeOfFiles, testing::ValuesIn(MODE_CASES), sv::test::described<ModeCase>);

namespace {

struct PortCase {
    const char* name;
    std::string port;
    std::optional<std::string> url;
};
const PortCase PORT_CASES[] = {
    PortCase{"Number", "8100", "http://127.0.0.1:8100"},
    PortCase{"QuotedWithBlanks", "\" 9000 \"", "http://127.0.0.1:9000"},
    PortCase{"QuotedWithAPlus", "\"+9001\"", "http://127.0.0.1:9001"},
    PortCase{"QuotedNegative", "\"-1\"", "http://127.0.0.1:-1"},  // not range-checked
    PortCase{"AFraction", "8100.9", "http://127.0.0.1:8100"},  // cut toward zero
    PortCase{"ANegativeFraction", "-3.7", "http://127.0.0.1:-3"},
    PortCase{"True", "true", "http://127.0.0.1:1"},
    PortCase{"False", "false", "http://127.0.0.1:0"},
    PortCase{"BeyondThePortRange", "70000", "http://127.0.0.1:70000"},
    PortCase{"Null", "null", std::nullopt},
    PortCase{"AList", "[8100]", std::nullopt},
    PortCase{"AnObject", "{}", std::nullopt},
    PortCase{"QuotedLetters", "\"abc\"", std::nullopt},
    PortCase{"QuotedFraction", "\"8100.5\"", std::nullopt},
    PortCase{"TooLargeForAnyWholeNumber", "1e300", std::nullopt}  // would not fit any whole number type
};
class Port : public testing::TestWithParam<PortCase> {};

}  // namespace

TEST_P(Port, PortValues) {
    const PortCase& c = GetParam();
    Install in;
    write_file(in.cfg, "{\"port\": " + c.port + "}");
    if (c.url)
        EXPECT_EQ(server_url(in.cfg, in.acfg), *c.url) << c.port;
    else
        EXPECT_THROW(server_url(in.cfg, in.acfg), ConfigError) << c.port;
}

INSTANTIATE_TEST_SUITE_P(ServerUrl, Port, testing::ValuesIn(PORT_CASES), sv::test::named<PortCase>);

TEST(Mode, TopLevelThatIsNotAnObjectIsAnError) {
    Install in;
    write_file(in.acfg, "[1]");
    EXPECT_THROW(mode(in.cfg, in.acfg), ConfigError);
    Install in2;
    write_file(in2.cfg, "[1]");
    // mode() does not object to the array here because the config's existence settles the answer.
    // The error comes when server_url() needs the port from it.
    EXPECT_EQ(mode(in2.cfg, in2.acfg), Role::server);
    EXPECT_THROW(server_url(in2.cfg, in2.acfg), ConfigError);
}

namespace {

struct EditCase {
    const char* what;
    std::optional<std::string> before;
    std::vector<std::pair<std::string, json>> set;
    std::vector<std::string> remove;
    std::string after;
};
const EditCase EDIT_CASES[] = {
    {"missing file", std::nullopt, {{"clinic_code", "A"}, {"central_url", "http://x"}}, {},
     "{\r\n  \"clinic_code\": \"A\",\r\n  \"central_url\": \"http://x\"\r\n}"},
    {"blanks only are no settings yet", " \r\n", {{"clinic_code", "A"}}, {}, "{\r\n  \"clinic_code\": \"A\"\r\n}"},
    {"empty object gets the files' form", "{ }", {{"clinic_code", "A"}, {"client_only", true}}, {},
     "{\r\n  \"clinic_code\": \"A\",\r\n  \"client_only\": true\r\n}"},
    {"compact file: existing keeps its place, new ones appended in its layout",
     R"({"db_host":"10.0.0.9","clinic_code":"OLD"})", {{"clinic_code", "NEW"}, {"central_url", "http://x"}}, {},
     R"({"db_host":"10.0.0.9","clinic_code":"NEW","central_url":"http://x"})"},
    {"one member with blanks", "{ \"db\": 1 }\n", {{"clinic_code", "A"}}, {}, "{ \"db\": 1, \"clinic_code\": \"A\" }\n"},
    {"remove the first, the last, an absent one",
     "{\r\n  \"client_only\": true,\r\n  \"clinic_code\": \"A\",\r\n  \"x\": 1.5e-7,\r\n  \"central_key\": \"k\"\r\n}",
     {{"clinic_code", "B"}}, {"client_only", "central_key", "nope"},
     "{\r\n  \"clinic_code\": \"B\",\r\n  \"x\": 1.5e-7\r\n}"},
    {"every member removed", "{\"client_only\": true}", {}, {"client_only"}, "{}"},
    {"nothing to change leaves the bytes", "\xEF\xBB\xBF{\"clinic_code\" :\t\"A\"}  ", {{"clinic_code", "A"}},
     {"client_only"}, "\xEF\xBB\xBF{\"clinic_code\" :\t\"A\"}  "},
    {"other members' text kept, byte-order mark too",
     "\xEF\xBB\xBF{\"n\": -12, \"big\": 18446744073709551615, \"s\": \"병원\\u0000\"}", {{"client_only", true}}, {},
     "\xEF\xBB\xBF{\"n\": -12, \"big\": 18446744073709551615, \"s\": \"병원\\u0000\", \"client_only\": true}"},
    {"a key written with escapes is ours all the same",
     "{\"clinic\\u005fcode\": \"OLD\", \"central\\/url\": 1}", {{"clinic_code", "NEW"}, {"central/url", 2}}, {},
     "{\"clinic\\u005fcode\": \"NEW\", \"central\\/url\": 2}"},
    {"a repeated key takes the value in every place", R"({"clinic_code":"A","x":[{"clinic_code":1}],"clinic_code":"B"})",
     {{"clinic_code", "C"}}, {}, R"({"clinic_code":"C","x":[{"clinic_code":1}],"clinic_code":"C"})"},
    {"a hand edit's trailing comma stays", "{\"db_password\": \"secret\", }", {{"clinic_code", "A"}}, {},
     "{\"db_password\": \"secret\", \"clinic_code\": \"A\", }"},
    {"new text outside ASCII is written as it is", "{}", {{"clinic_name", "서울\"치과\""}}, {},
     "{\r\n  \"clinic_name\": \"서울\\\"치과\\\"\"\r\n}"},
};
class Edit : public testing::TestWithParam<EditCase> {};

}  // namespace

TEST_P(Edit, EditsOnlyItsOwnMembersInTheFilesText) {
    const EditCase& c = GetParam();
    Install in;
    if (c.before) write_file(in.acfg, *c.before);
    rewrite_agent_settings(in.acfg, c.set, c.remove);
    EXPECT_EQ(read_file(in.acfg), c.after);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, Edit, testing::ValuesIn(EDIT_CASES), sv::test::described<EditCase>);

TEST(Rewrite, TheFilesOwnFormComesOutAsAWholeRewriteWouldWriteIt) {
    // A file the program wrote: editing it in place gives the JSON form of the
    // object the rewrite describes, byte for byte.
    Install in;
    const json old = json::parse(R"({"db_host":"h","clinic_code":"A","client_only":true,"n":[1,{"a":2}],"e":{}})");
    write_file(in.acfg, to_json_text(old));
    rewrite_agent_settings(in.acfg, {{"clinic_code", "B"}, {"clinic_name", "서울치과"}, {"central_key", "k"}},
                           {"client_only"});
    json want = old;
    want["clinic_code"] = "B";
    want["clinic_name"] = "서울치과";
    want["central_key"] = "k";
    want.erase("client_only");
    EXPECT_EQ(read_file(in.acfg), to_json_text(want));
}

namespace {

const std::string LOGIN = "\"db_password\": \"pa\\\"ss\"";
struct RefusedCase {
    const char* what;
    std::string (*content)();
};
const RefusedCase REFUSED_CASES[] = {
    {"a number beyond a double", [] { return "{" + LOGIN + ", \"scale\": 1e400}"; }},
    {"nesting 300 deep",
     [] { return "{" + LOGIN + ", \"deep\": " + std::string(300, '[') + std::string(300, ']') + "}"; }},
    {"a lone surrogate escape", [] { return "{" + LOGIN + ", \"note\": \"\\ud800\"}"; }},
    {"20 MB", [] { return "{" + LOGIN + ", \"log\": \"" + std::string(20u << 20, 'x') + "\"}"; }},
    // "서울치과" in code page 949, in a value and in a key.
    {"the agent's own code page 949",
     [] {
         return "{" + LOGIN + ", \"clinic\": \"\xBC\xAD\xBF\xEF\xC4\xA1\xB0\xFA\", "
                              "\"\xB8\xDE\xB8\xF0\": 1}";
     }},
};
class Refused : public testing::TestWithParam<RefusedCase> {};

}  // namespace

// Agent settings our reader refuses as a whole, which the agent reads: its
// database login must still be there after a set-up, as it wrote it.
TEST_P(Refused, AgentSettingsOurReaderRefusesKeepTheAgentsLogin) {
    const std::string content = GetParam().content();
    Install in;
    write_file(in.acfg, content);
    ASSERT_EQ(read_json(in.acfg), json::object()) << "a case our reader takes tests nothing here";
    rewrite_agent_settings(in.acfg, {{"clinic_code", "SEOUL01"}, {"central_url", "http://x:8100"},
                                     {"client_only", true}});
    const std::string after = read_file(in.acfg);
    // Every byte of the old file, in its place, and ours after it.
    const std::string added = ", \"clinic_code\": \"SEOUL01\", \"central_url\": \"http://x:8100\", \"client_only\": true";
    EXPECT_TRUE(after == content.substr(0, content.size() - 1) + added + "}") << after.substr(0, 200);
    EXPECT_EQ(aside_files(in), std::vector<std::string>{});
    // The program itself sees what it wrote: the PC is a client now.
    EXPECT_EQ(mode(in.cfg, in.acfg), Role::client);
    EXPECT_EQ(server_url(in.cfg, in.acfg), "http://x:8100");
}

INSTANTIATE_TEST_SUITE_P(Rewrite, Refused, testing::ValuesIn(REFUSED_CASES), sv::test::described<RefusedCase>);

TEST(Rewrite, AFileWithoutATopLevelObjectIsRefusedAndUntouched) {
    for (const std::string& content : {std::string("[1, 2]"), std::string("\"text\""), std::string("{not json"),
                                       std::string("{\"a\": 1"), std::string("x{\"a\": 1}"), std::string("{\"a\" 1}"),
                                       std::string("{\"a\": }"), std::string("{\"a\": \"open}")}) {
        SCOPED_TRACE(content);
        Install in;
        write_file(in.acfg, content);
        EXPECT_THROW(check_rewritable(in.acfg), ConfigError);
        EXPECT_THROW(rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}}), ConfigError);
        EXPECT_EQ(read_file(in.acfg), content);
        EXPECT_EQ(aside_files(in), std::vector<std::string>{});
    }
}

TEST(ReadJson, AFileFarLargerThanAnySettingsIsNotReadAtAll) {
    // Valid content made large by blanks: only its size keeps it from being read.
    Install in;
    // 17u << 20 is 17,825,792 blanks (17 MiB), against 1 MiB further down, so the size limit lies
    // between the two.
    const std::string blanks(17u << 20, ' ');
    write_file(in.cfg, "{\"port\": 9100," + blanks + "\"x\": 1}");
    EXPECT_EQ(read_json(in.cfg), json::object());
    // Port 8100 and not 9100 shows the content was skipped, while the file's presence still makes
    // this a server.
    EXPECT_EQ(server_url(in.cfg, in.acfg), "http://127.0.0.1:8100");
    // Trailing blanks are trimmed from a role, so size is the sole reason this gives none; the 1
    // MiB version below is accepted.
    write_file(in.role, "server" + blanks);
    EXPECT_EQ(installed_role(in.role), Role::none);
    // Large files that settings can be are read as they are.
    const std::string some(1u << 20, ' ');
    write_file(in.cfg, "{\"port\": 9100," + some + "\"x\": 1}");
    EXPECT_EQ(server_url(in.cfg, in.acfg), "http://127.0.0.1:9100");
    write_file(in.role, "server" + some);
    EXPECT_EQ(installed_role(in.role), Role::server);
}

TEST(Rewrite, AgentSettingsFarTooLargeAreRefusedAndUntouched) {
    Install in;
    const std::string old = "{\"db_password\": \"secret\"," + std::string(65u << 20, ' ') + "\"x\": 1}";
    write_file(in.acfg, old);
    EXPECT_THROW(rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}}), ConfigError);
    EXPECT_TRUE(read_file(in.acfg) == old);
    EXPECT_EQ(aside_files(in), std::vector<std::string>{});
}

TEST(ReadJson, DeepNestingCountsAsCorrupt) {
    Install in;
    // 30,000 arrays inside one another: well-formed JSON, but treated like broken text, so the
    // port beside it is lost too and 8100 applies. The 100 levels below stay within the limit and
    // keep port 9100.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    write_file(in.cfg, "{\"port\": 9100, \"x\": " + deep + "}");
    EXPECT_EQ(read_json(in.cfg), json::object());
    EXPECT_EQ(mode(in.cfg, in.acfg), Role::server);
    EXPECT_EQ(server_url(in.cfg, in.acfg), "http://127.0.0.1:8100");
    // Nesting that real files have is read as it is.
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    write_file(in.cfg, "{\"port\": 9100, \"x\": " + shallow + "}");
    EXPECT_EQ(server_url(in.cfg, in.acfg), "http://127.0.0.1:9100");
}
