// The stand-in local server component built for Windows (sv_local.dll), under
// Wine: its store in a folder whose name is not ASCII, and its server run by
// the "--service" role of selvarin.exe as the task starts it, answering over
// real loopback HTTP, refusing a busy port, and stopping on its named event.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "child_process.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using sv::test::TempDir;
using win_test::Env;

const std::string MAIN_EXE = win_test::absolute(SV_MAIN_EXE);
const std::string COMPONENT = win_test::absolute(SV_LOCAL_COMPONENT);

// A loopback port that was free a moment ago; with `hold`, kept bound and listening.
int free_port(SOCKET* hold = nullptr) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    if (hold) {
        listen(s, 4);
        *hold = s;
    } else {
        closesocket(s);
    }
    return ntohs(a.sin_port);
}

// The component's functions, from a copy of the DLL loaded in this process.
struct Component {
    explicit Component(const std::string& dll) : module(::LoadLibraryW(win_test::wide(dll).c_str())) {
        if (!module) throw std::runtime_error("cannot load " + dll);
    }
    ~Component() { ::FreeLibrary(module); }
    template <class F>
    F fn(const char* name) const {
        auto p = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
        if (!p) throw std::runtime_error(std::string("no ") + name);
        return p;
    }
    HMODULE module;
};

// An installation folder whose name is Korean, holding the component and the
// server PC's configuration, with the clinic and its owner in the store.
class InstalledServer : public ::testing::Test {
protected:
    void SetUp() override {
        _wputenv(L"SV_DATA_DIR=");
        sv::test::write_file(scratch / "stdin", "");
        base = temp / "셀바린 서버";
        fs::create_directory(sv::test::fs_path(base));
        fs::copy_file(sv::test::fs_path(COMPONENT), sv::test::fs_path(base + "\\sv_local.dll"));
        port = free_port();
        sv::test::write_file(base + "\\sv_config.json",
                            R"({"clinic_code":"C-1","clinic_name":"햇살치과 <본점>","port":)" +
                                std::to_string(port) + R"(,"lan":false})");
        Component c(base + "\\sv_local.dll");
        char err[512] = {};
        const auto scope = c.fn<const char* (*)()>("sv_server_master_scope")();
        ASSERT_EQ(c.fn<int (*)(const char*, const char*, const char*, char*, size_t)>("sv_storage_register_clinic")(
                      "C-1", "햇살치과 <본점>", "", err, sizeof err),
                  0)
            << err;
        ASSERT_EQ(c.fn<int (*)(const char*, const char*, const char*, const char*, int, char*, size_t)>(
                      "sv_storage_user_create")(scope, "원장", "비밀 번호 1!", "김원장", 1, err, sizeof err),
                  0)
            << err;
        ASSERT_EQ(c.fn<int (*)(const char*, const char*)>("sv_storage_user_exists")(scope, "원장"), 1);
        ASSERT_EQ(c.fn<int (*)(const char*, const char*)>("sv_storage_user_exists")(scope, "없는사람"), 0);
    }

    // selvarin.exe --service, as the task starts it, its output in `scratch`.
    PROCESS_INFORMATION start_service() {
        const HANDLE in = win_test::open_inheritable(scratch / "stdin", false);
        const HANDLE out = win_test::open_inheritable(scratch / "stdout", true);
        const HANDLE err = win_test::open_inheritable(scratch / "stderr", true);
        PROCESS_INFORMATION pi{};
        try {
            pi = win_test::start(MAIN_EXE, {"--service"}, Env{{"SV_BASE", base}, {"SV_DATA_DIR", std::nullopt}}, in,
                                 out, err);
        } catch (...) {
            ::CloseHandle(in), ::CloseHandle(out), ::CloseHandle(err);
            throw;
        }
        ::CloseHandle(in), ::CloseHandle(out), ::CloseHandle(err);
        return pi;
    }

    bool healthy(HANDLE process) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            httplib::Client cli("127.0.0.1", port);
            cli.set_connection_timeout(0, 300000);
            if (auto res = cli.Get("/health"); res && res->status == 200) return true;
            if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string err_output() const { return sv::test::read_file(scratch / "stderr"); }

    TempDir temp, scratch;
    std::string base;
    int port = 0;
};

TEST_F(InstalledServer, StoreIsInTheFolderOfTheComponentWhateverItsName) {
    EXPECT_TRUE(fs::is_regular_file(sv::test::fs_path(base + "\\server_data\\selvarin.db")));
}

TEST_F(InstalledServer, ServesTheDashboardAfterALoginAndStopsOnItsEvent) {
    PROCESS_INFORMATION pi = start_service();
    ASSERT_TRUE(healthy(pi.hProcess)) << err_output();

    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto page = cli.Get("/admin/login");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"user_id\""), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");

    struct Case {
        const char* id;
        const char* password;
        int status;
    } cases[] = {{"원장", "틀린 비밀번호", 401}, {"없는사람", "비밀 번호 1!", 401}, {"원장", "비밀 번호 1!", 303}};
    std::string cookie;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " / " + c.password);
        auto res = cli.Post("/admin/login", httplib::Params{{"user_id", c.id}, {"password", c.password}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 401) {
            EXPECT_NE(res->body.find("아이디 또는 비밀번호가 올바르지 않습니다"), std::string::npos);
        }
        if (c.status == 303) {
            EXPECT_EQ(res->get_header_value("Location"), "/admin/");
            cookie = res->get_header_value("Set-Cookie");
        }
    }
    ASSERT_EQ(cookie.rfind("sv_session=", 0), 0u) << cookie;
    auto dash = cli.Get("/admin/", httplib::Headers{{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(dash);
    EXPECT_EQ(dash->status, 200);
    EXPECT_NE(dash->body.find("햇살치과 &lt;본점&gt;"), std::string::npos);
    EXPECT_NE(dash->body.find("김원장"), std::string::npos);
    // The same checks of the request as on Linux.
    auto foreign = cli.Get("/health", httplib::Headers{{"Host", "evil.example:" + std::to_string(port)}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 421);

    const std::wstring name = L"Local\\sv_local-stop-" + std::to_wstring(::GetProcessId(pi.hProcess));
    const HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(stop, nullptr) << "no event " << ::GetLastError();
    ::SetEvent(stop);
    ::CloseHandle(stop);
    EXPECT_EQ(win_test::wait_status(pi.hProcess, std::chrono::seconds(60)), 0) << err_output();
    ::CloseHandle(pi.hProcess);
    const std::string log = err_output();
    EXPECT_NE(log.find("POST /admin/login 303"), std::string::npos) << log;
    EXPECT_EQ(log.find("비밀 번호"), std::string::npos) << "a password in the log";
}

TEST_F(InstalledServer, APortInUseIsAClearFailure) {
    SOCKET held = INVALID_SOCKET;
    port = free_port(&held);
    sv::test::write_file(base + "\\sv_config.json",
                        R"({"clinic_code":"C-1","clinic_name":"햇살치과","port":)" + std::to_string(port) + "}");
    PROCESS_INFORMATION pi = start_service();
    EXPECT_EQ(win_test::wait_status(pi.hProcess, std::chrono::seconds(60)), 1);
    ::CloseHandle(pi.hProcess);
    closesocket(held);
    EXPECT_NE(err_output().find("포트 " + std::to_string(port) + "번을 이미 다른 프로그램이 쓰고 있어"),
              std::string::npos)
        << err_output();
}

TEST_F(InstalledServer, SilentConnectionsDoNotStarveOtherRequests) {
    PROCESS_INFORMATION pi = start_service();
    ASSERT_TRUE(healthy(pi.hProcess)) << err_output();
    // More silent connections than there are workers, and one with half a head.
    std::vector<SOCKET> idle;
    for (int i = 0; i < 40; ++i) {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(s);
    }
    const char half[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    send(idle.back(), half, sizeof half - 1, 0);
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto res = cli.Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The half-sent request is answered 408 at its deadline, then closed.
    DWORD limit = 30000;
    setsockopt(idle.back(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    char buf[512] = {};
    const int n = recv(idle.back(), buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0).rfind("HTTP/1.1 408", 0), 0u) << n;
    for (SOCKET s : idle) closesocket(s);
    ::TerminateProcess(pi.hProcess, 9);
    ::WaitForSingleObject(pi.hProcess, 30000);
    ::CloseHandle(pi.hProcess);
}

}  // namespace
