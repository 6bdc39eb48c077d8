// What the console set-up wizard says, line by line, and the files it writes,
// for the tests that run it as a process on each system.
#pragma once

#include <string>
#include <vector>

namespace sv::test::wizard_texts {

// The installation's service step as the system under test names it; each
// test program defines it.
const std::string& service_step();

inline const std::string TITLE = "=== 셀바린 설치 ===\n";
inline const std::string P_KIND = "1) 서버 설치(이 PC 가 셀바린 서버)  2) 클라이언트 설치(다른 PC 에서 화면만)  — 번호 [1]: ";
inline const std::string P_CENTRAL = "중앙 서버 주소 [https://central.selvarin.kr]: ";
inline const std::string P_CODE = "병원코드(영문·숫자): ";
inline const std::string P_NAME = "병원명: ";
inline const std::string P_PORT = "포트 [8100]: ";
inline const std::string P_LAN = "병원 안 다른 PC 에서도 열기(LAN 공유)? (y/n) [y]: ";
inline const std::string L_KEY =
    "✔ 암호화 열쇠 생성 secrets/server_private.pem (이 파일을 잃으면 저장된 덴트웹 로그인 정보를 다시 넣어야 합니다)\n";
inline const std::string L_REGISTERED = "✔ 병원 등록 — 전송키 발급\n";
inline const std::string L_OWNER = "대표(관리자) 계정을 만듭니다 — 이 계정으로 모든 화면에 들어갑니다\n";
inline const std::string P_UID = "아이디 [admin]: ";
inline const std::string P_PW = "비밀번호(8자 이상): ";
inline const std::string L_SHORT = "8자 이상이어야 합니다\n";
inline const std::string L_OWNER_OK = "✔ 대표 계정 생성\n";

inline std::string l_agent(const std::string& local) {
    return "✔ 에이전트 설정 — 로컬 서버 " + local + " (덴트웹 DB 접속 정보는 «selvarin_agent.exe --setup»에서 입력)\n";
}
inline std::string l_done(const std::string& local) {
    return "\n설치 완료. 다음: " + service_step() + "(관리자 권한) → 로컬 서버 자동 시작 · 브라우저에서 " + local +
           "/admin/login\n";
}

inline const std::string L_CLIENT = "--- 클라이언트 설치 (이 PC 는 화면만 봅니다 · 서버 PC 는 따로) ---\n";
inline const std::string P_SERVER = "서버 PC 주소 (예: http://192.168.0.10:8100): ";
inline const std::string P_CLIENT_ON_SERVER =
    "이 PC 는 서버 PC 입니다(sv_config.json 이 있습니다) — 클라이언트로 설정하면 이 PC 의 에이전트가 로컬 서버 "
    "대신 다른 서버로 보내게 됩니다. 그래도 클라이언트로 설정할까요? (y/n) [n]: ";
inline const std::string P_GO_ON = "그래도 계속할까요? (y/n) [n]: ";
inline const std::string P_CLIENT_CODE = "병원코드(서버 설치 때 넣은 것): ";
inline const std::string L_CLIENT_DONE =
    "설치 완료 — 바탕화면 «셀바린» 를 열어 로그인하세요(계정은 서버 PC 의 대표 계정이 만들어 줍니다)\n";

inline std::string l_unreachable(const std::string& why) {
    return "! 서버에 연결되지 않습니다(" + why +
           ") — 서버 PC 가 켜져 있고 " + service_step() + " 가 실행됐는지, 같은 네트워크인지 확인하세요\n";
}
inline std::string l_shortcut(const std::string& path) { return "✔ 바탕화면 바로가기: " + path + "\n"; }
inline std::string l_board(const std::string& addr) {
    return "✔ 진료보드 설정(에이전트설정.json) — 서버 " + addr +
           " · 전송키는 서버 PC 의 에이전트설정.json 에서 central_key 를 복사해 넣으세요(진료보드 exe 를 쓸 때만)\n";
}

// What a whole server session prints for answers that reach the end with LAN off.
inline std::string server_session(const std::string& local, bool new_key = true) {
    return TITLE + P_KIND + P_CENTRAL + P_CODE + P_NAME + P_PORT + P_LAN + (new_key ? L_KEY : "") + L_REGISTERED +
           L_OWNER + P_UID + P_PW + L_OWNER_OK + l_agent(local) + l_done(local);
}

// ------------------------------------------------------------------ the files

inline const char* const AGENT_FILE = "에이전트설정.json";

// The settings a server session for clinic ABC1 "행복치과" on port 8100, LAN off, writes.
inline const std::string SERVER_CONFIG_ABC1 =
    "{\r\n"
    "  \"clinic_code\": \"ABC1\",\r\n"
    "  \"clinic_name\": \"행복치과\",\r\n"
    "  \"port\": 8100,\r\n"
    "  \"lan\": false,\r\n"
    "  \"central_url\": \"https://central.selvarin.kr\"\r\n"
    "}";
inline const std::string SERVER_AGENT_ABC1 =
    "{\r\n"
    "  \"clinic_code\": \"ABC1\",\r\n"
    "  \"clinic_name\": \"행복치과\",\r\n"
    "  \"central_url\": \"http://127.0.0.1:8100\",\r\n"
    "  \"central_key\": \"key-ABC1\",\r\n"
    "  \"send_full_report\": true\r\n"
    "}";
// The agent settings a client session for clinic AB1 writes.
inline std::string client_agent_ab1(const std::string& server) {
    return "{\r\n"
           "  \"clinic_code\": \"AB1\",\r\n"
           "  \"central_url\": \"" + server + "\",\r\n"
           "  \"client_only\": true\r\n"
           "}";
}

// What a PC set up before holds: odd but valid content, to be kept byte for byte.
inline const std::string OLD_CONFIG = "\xEF\xBB\xBF{\"clinic_code\": \"OLD1\", \"port\": 8100}\n";
inline const std::string OLD_AGENT = "{\r\n  \"clinic_code\": \"OLD1\",\r\n  \"db_password\": \"비밀\"\r\n}";

// Every answer of a session of each branch; the end-of-input tests end the
// input before each in turn. The client's server is one that refuses, so the
// wizard also asks whether to go on.
struct BranchAnswers {
    const char* branch;
    std::vector<std::string> answers;
};
inline std::vector<BranchAnswers> answers_of_each_branch(const std::string& refusing_server) {
    return {
        {"server", {"1", "", "abc1", "치과", "", "n", "", "short", "password1"}},
        // Run where a server configuration is: the client branch asks first.
        {"client", {"2", "y", refusing_server, "y", "ab1"}},
    };
}

// True when `text` holds `line` as a whole line, ended by LF or CR LF.
inline bool has_line(const std::string& text, const std::string& line) {
    for (const std::string end : {"\n", "\r\n"}) {
        const std::string whole = line + end;
        if (text.rfind(whole, 0) == 0 || text.find("\n" + whole) != std::string::npos) return true;
    }
    return false;
}

}  // namespace sv::test::wizard_texts
