#include "texts.hpp"

#include <cstdio>
#include <initializer_list>
#include <system_error>

#include "names.hpp"

namespace sv::core::texts {

// ---------------------------------------------------------------- bridge and window

std::string unknown_method(const std::string& method) { return "알 수 없는 요청입니다: " + method; }

std::string window_failure(sv::platform::WindowFailure kind) {
    switch (kind) {
        case sv::platform::WindowFailure::no_display: return "화면을 열 수 없습니다 (디스플레이가 없습니다)";
        case sv::platform::WindowFailure::not_created: return "창을 만들 수 없습니다 (화면 스레드가 응답하지 않습니다)";
        case sv::platform::WindowFailure::bridge_not_connected: return "창의 스크립트 연결을 만들 수 없습니다";
        case sv::platform::WindowFailure::wrong_thread:
            return "창의 이벤트 루프는 창을 만든 스레드에서만 돌 수 있습니다";
        case sv::platform::WindowFailure::no_runtime:
            return "Microsoft Edge WebView2 런타임이 이 PC에 설치되어 있지 않습니다";
        case sv::platform::WindowFailure::engine_failed: return "창의 웹 화면 엔진을 시작하지 못했습니다";
        case sv::platform::WindowFailure::runtime_too_old:
            return "이 PC의 Microsoft Edge WebView2 런타임이 너무 오래되어 쓸 수 없습니다 — 새 버전을 설치하세요";
        case sv::platform::WindowFailure::no_data_folder:
            return "웹 화면이 쓸 이 사용자의 데이터 폴더를 만들 수 없습니다 (로컬 앱 데이터 폴더에 쓸 수 없습니다)";
    }
    return "창을 만들 수 없습니다";
}

std::string engine_lost(sv::platform::WindowFailure kind) {
    return "화면을 다시 띄우지 못했습니다: " + window_failure(kind) +
           "\n\n프로그램을 끝낸 뒤(알림 영역 아이콘의 \"종료\") 다시 여세요. "
           "그래도 같으면 PC를 다시 시작하세요.";
}

std::string server_not_answering(const std::string& address) {
    return "서버가 아직 응답하지 않습니다 — 서버 PC 를 다시 시작하거나 벨로크에 문의하세요(" + address + ")";
}

std::string program_missing(const std::string& program) { return program + " 가 없습니다"; }

std::string program_not_started(const std::string& program, const std::string& why) {
    return program + " 를 시작하지 못했습니다: " + why;
}

std::string cannot_open(const std::string& brand, const std::string& why) {
    return brand + " 를 열지 못했습니다:\n" + why;
}

std::string module_not_loaded(const std::string& path, const std::string& why) {
    return "데스크톱 모듈을 불러오지 못했습니다: " + path + " (" + why + ")";
}

std::string module_entry_missing(const std::string& entry, const std::string& path, const std::string& why) {
    return "데스크톱 모듈에 시작 함수(" + entry + ")가 없습니다: " + path + " (" + why + ")";
}

std::string too_many_opens(std::size_t per_minute) { return "1분에 " + std::to_string(per_minute) + "번 넘게"; }

std::string not_opened_in_browser(const std::string& why, const std::string& address) {
    return "브라우저로 열지 않았습니다(" + why + "): " + address;
}

// ---------------------------------------------------------------- built-in pages

std::string wait_body(const std::string& brand_html, const std::string& address_html) {
    return brand_html + " 서버(" + address_html +
           ")가 아직 응답하지 않습니다.<br>PC 를 막 켰다면 1~2분 안에 자동으로 시작됩니다.";
}

// ---------------------------------------------------------------- HTTP

std::string http_failure(sv::platform::HttpFailure kind) {
    using enum sv::platform::HttpFailure;
    switch (kind) {
        case none: return "";
        case refused: return "연결 거부";
        case timeout: return "시간 초과";
        case no_host: return "주소를 찾을 수 없음";
        case bad_address: return "잘못된 주소";
        case tls: return "TLS 오류";
        case redirects: return "리디렉션 과다";
        case nothing: return "응답 없음";
        case bad_reply: return "잘못된 응답";
        case dropped: return "연결 끊김";
        case other: break;
    }
    return "연결 오류";
}

// ---------------------------------------------------------------- processes

namespace {

// 30 -> "30", 0.5 -> "0.5".
std::string seconds_text(double secs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", secs);
    return buf;
}

}  // namespace

std::string process_failure(const sv::platform::ProcessFailure& f) {
    using enum sv::platform::RunFailure;
    switch (f.kind) {
        case none: return "";
        case no_program: return "실행할 프로그램이 없습니다";
        case not_started: return "프로그램을 시작할 수 없습니다: " + f.program + ": " + f.error.message();
        case no_folder: return "작업 폴더를 열 수 없습니다: " + f.folder + ": " + f.error.message();
        case timed_out:
            return "시간 초과: " + f.program + " 이(가) " + seconds_text(f.timeout_secs) +
                   "초 안에 끝나지 않아 강제로 종료했습니다";
        case signalled:
            return "프로그램이 신호 " + std::to_string(f.signal) +
                   (f.signal_name.empty() ? std::string() : " (SIG" + f.signal_name + ")") + "로 끝났습니다";
        case status_lost: break;
    }
    return "프로그램의 종료 상태를 알 수 없습니다";
}

// ---------------------------------------------------------------- files, libraries, randomness

std::string file_reason(const std::error_code& ec) {
    using std::errc;
    const auto is = [&ec](std::initializer_list<errc> any) {
        for (const errc e : any)
            if (ec == e) return true;
        return false;
    };
    if (is({errc::permission_denied, errc::operation_not_permitted})) return "권한이 없습니다";
    if (is({errc::no_such_file_or_directory})) return "파일이나 폴더가 없습니다";
    if (is({errc::not_a_directory})) return "경로 중간에 폴더가 아닌 파일이 있습니다";
    if (is({errc::is_a_directory})) return "같은 이름의 폴더가 있습니다";
    if (is({errc::no_space_on_device})) return "디스크 공간이 부족합니다";
    if (sv::platform::quota_exceeded(ec)) return "디스크 사용 한도를 넘었습니다";
    if (is({errc::read_only_file_system})) return "읽기 전용 디스크입니다";
    if (is({errc::io_error})) return "디스크를 읽거나 쓰는 중 오류가 났습니다";
    if (is({errc::filename_too_long})) return "경로가 너무 깁니다";
    if (is({errc::device_or_resource_busy, errc::text_file_busy})) return "다른 프로그램이 사용 중입니다";
    if (is({errc::file_exists})) return "같은 이름의 파일이 있습니다";
    if (is({errc::file_too_large})) return "파일이 너무 큽니다";
    if (ec == sv::platform::FileError::not_regular) return "일반 파일이 아닙니다";
    if (ec == sv::platform::FileError::link_to_non_file) return "링크가 일반 파일이 아닌 것을 가리킵니다";
    if (ec == sv::platform::FileError::untrusted_link) return "다른 사용자가 만든 링크여서 따라가지 않았습니다";
    if (ec == sv::platform::FileError::foreign_owner) return "다른 사용자의 폴더입니다";
    return ec.message();
}

// ---------------------------------------------------------------- files

std::string folder_not_made(const std::string& path, const std::error_code& ec) {
    return path + " 폴더를 만들지 못했습니다: " + file_reason(ec);
}

std::string file_not_written(const std::string& path, const std::error_code& ec) {
    return path + " 파일을 쓰지 못했습니다: " + file_reason(ec);
}

std::string file_not_checked(const std::string& path, const std::error_code& ec) {
    return path + " 파일을 확인하지 못했습니다: " + file_reason(ec);
}

std::string not_an_object(const std::string& path) {
    return path + " 파일의 내용이 JSON 객체가 아니어서 고쳐 쓸 수 없습니다";
}

std::string too_large_to_edit(const std::string& path, std::size_t limit_mib) {
    return path + " 파일이 너무 커서(" + std::to_string(limit_mib) + "MiB 넘음) 고쳐 쓸 수 없습니다";
}

std::string unreadable_to_edit(const std::string& path, const std::error_code& ec) {
    return path + " 파일을 읽을 수 없어 고쳐 쓸 수 없습니다: " + file_reason(ec);
}

std::string bad_content(const std::string& path) {
    return path + " 파일의 내용이 올바르지 않습니다(JSON 객체가 아닙니다)";
}

std::string bad_port_value(const std::string& value) {
    return std::string(names::SERVER_CONFIG) + " 의 port 값을 쓸 수 없습니다: " + value;
}

std::string unusable_key_file(const std::string& path, KeyFileProblem problem, const std::string& owner) {
    std::string what;
    switch (problem) {
        case KeyFileProblem::empty: what = " 파일이 비어 있어"; break;
        case KeyFileProblem::folder: what = " 이(가) 파일이 아니라 폴더여서"; break;
        case KeyFileProblem::not_a_file: what = " 이(가) 일반 파일이 아니어서"; break;
        case KeyFileProblem::link: what = " 이(가) 파일이 아니라 링크여서"; break;
        case KeyFileProblem::foreign_owner:
            // Also what another member's set-up leaves until the service has
            // started once and taken the key over.
            return path + " 파일이 다른 사용자(" + owner +
                   ")의 것이어서 암호화 열쇠로 쓰지 않았습니다 — 그 사용자의 설정으로 만든 열쇠라면 로컬 서버를 한 번 "
                   "시작해 서비스가 넘겨받은 뒤 다시 설정하고, 모르는 파일이면 지운 뒤 다시 설정하세요";
        case KeyFileProblem::open_rights: what = " 파일을 다른 사용자도 읽거나 바꿀 수 있어"; break;
    }
    return path + what +
           " 암호화 열쇠로 쓸 수 없습니다 — 보관해 둔 열쇠 파일로 바꾸거나, 없으면 이 이름의 것을 지운 뒤 "
           "다시 설치하세요 (새 열쇠로는 저장된 덴트웹 로그인 정보를 다시 넣어야 합니다)";
}

std::string untrusted_key_file(const std::string& path, sv::platform::SecretRightsProblem problem) {
    std::string what;
    switch (problem) {
        case sv::platform::SecretRightsProblem::foreign_owner: what = " 은(는) 관리자가 만든 파일이 아니어서(소유자가 다름)"; break;
        case sv::platform::SecretRightsProblem::others_let_in: what = " 은(는) 관리자 말고도 읽거나 바꿀 수 있는 파일이어서"; break;
        case sv::platform::SecretRightsProblem::unreadable: what = " 의 소유자와 권한을 확인하지 못해"; break;
    }
    return path + what +
           " 암호화 열쇠로 쓰지 않았습니다 — 누가 둔 파일인지 모르면 지운 뒤 다시 설정하세요. 관리자가 보관해 둔 "
           "열쇠라면 소유자를 Administrators 로, 권한을 SYSTEM 과 Administrators 만으로 고친 뒤 다시 설정하세요";
}

// ---------------------------------------------------------------- service

std::string service_not_started(const std::string& error_line) {
    return "셀바린 로컬 서버를 시작하지 못했습니다 — " + error_line;
}

// ---------------------------------------------------------------- administrator rights

std::string elevated_failure(const std::error_code& ec) {
    return "관리자 권한으로 설정을 실행하지 못했습니다: " + file_reason(ec) + " — 바뀐 것이 없으면 다시 시도하세요";
}

// ---------------------------------------------------------------- set-ups

std::string setup_lock_failure(const std::string& base, const std::error_code& ec, const std::string& holders) {
    std::string text = "설치 폴더 " + base + " 를 설정에 쓸 수 없습니다(잠그지 못했습니다): " + file_reason(ec);
    if (!holders.empty() && (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted))
        text += " — 이 설치 폴더의 설정은 " + holders + " 그룹의 사용자만 할 수 있습니다";
    return text;
}

std::string no_owner_account(const std::string& reason) {
    return "대표 계정을 만들지 못했습니다(" + (reason.empty() ? std::string(UNKNOWN_ERROR) : reason) +
           ") — 설정을 마치지 않았습니다. 원인을 해결한 뒤 다시 설정하세요";
}

std::string owner_account_kept(const std::string& reason) {
    return "! 대표 계정: " + (reason.empty() ? std::string(UNKNOWN_ERROR) : reason) + " (이미 있으면 그대로)";
}

std::string cannot_keep(const std::string& path, const std::error_code& ec) {
    return path + " 파일을 되돌릴 수 있게 남겨 두지 못해 설정을 시작하지 않았습니다: " + file_reason(ec);
}

std::string not_put_back(const std::string& path, const std::error_code& ec) {
    return " — 또한 " + path + " 파일을 설정 전 내용으로 되돌리지 못했습니다: " + file_reason(ec);
}

std::string unfinished_setup_left(const std::string& path, const std::error_code& ec) {
    return "끝나지 않은 설정이 남긴 " + path + " 파일을 설정 전 내용으로 되돌리지 못했습니다: " + file_reason(ec) +
           " — 원인을 해결한 뒤 다시 시작하거나 다시 설정하세요";
}

std::string password_too_short() { return "비밀번호는 " + std::to_string(names::MIN_PASSWORD_LENGTH) + "자 이상"; }

std::string unreadable_server_address(const std::string& address) {
    return "서버 PC 주소를 알아볼 수 없습니다: " + address + " (예: http://192.168.0.10:8100)";
}

std::string server_answered(int status) { return "서버가 " + std::to_string(status) + " 를 돌려줬습니다"; }

std::string server_unreachable(const std::string& failure) {
    return "서버에 연결되지 않습니다(" + failure + ") — 서버 PC 가 켜져 있고 같은 네트워크인지, 방화벽 " +
           std::to_string(names::DEFAULT_PORT) + " 이 열렸는지 확인하세요";
}

std::string other_installation(const std::string& asked, const std::string& ours) {
    return "설치 폴더가 다릅니다: " + asked + " / " + ours;
}

std::string env_not_set(const std::string& name) { return "환경 변수 " + name + " 를 설정하지 못했습니다"; }

std::string setup_error(const std::string& message) { return "설치 오류: " + message; }

// ---------------------------------------------------------------- console wizard

std::string ask_password() { return "비밀번호(" + std::to_string(names::MIN_PASSWORD_LENGTH) + "자 이상)"; }

std::string password_too_short_wizard() { return std::to_string(names::MIN_PASSWORD_LENGTH) + "자 이상이어야 합니다"; }

std::string agent_settings_done(const std::string& local) {
    return "✔ 에이전트 설정 — 로컬 서버 " + local + " (덴트웹 DB 접속 정보는 «selvarin_agent.exe --setup»에서 입력)";
}

std::string server_wizard_done(const std::string& step, const std::string& login) {
    return "설치 완료. 다음: " + step + "(관리자 권한) → 로컬 서버 자동 시작 · 브라우저에서 " + login;
}

std::string server_unreachable_wizard(const std::string& failure, const std::string& step) {
    return "! 서버에 연결되지 않습니다(" + failure + ") — 서버 PC 가 켜져 있고 " + step +
           " 가 실행됐는지, 같은 네트워크인지 확인하세요";
}

std::string shortcut_done(const std::string& path) { return "✔ 바탕화면 바로가기: " + path; }

std::string client_settings_done(const std::string& address) {
    return "✔ 진료보드 설정(에이전트설정.json) — 서버 " + address +
           " · 전송키는 서버 PC 의 에이전트설정.json 에서 central_key 를 복사해 넣으세요(진료보드 exe 를 쓸 때만)";
}

// ---------------------------------------------------------------- service

std::string elevation_failure(sv::platform::ElevationFailure kind) {
    const std::string head = "관리자 권한으로 서버를 시작할 수 없습니다 — ";
    switch (kind) {
        case sv::platform::ElevationFailure::unavailable:
            return head + "이 PC 에는 관리자 권한을 묻는 프로그램이 없습니다";
        case sv::platform::ElevationFailure::not_started:
            return head + "관리자 권한을 묻는 프로그램을 시작하지 못했습니다";
    }
    return head + "알 수 없는 오류";
}

// ---------------------------------------------------------------- the local server component

std::string nul_in_text(const std::string& what) {
    return what + "에 NUL 문자가 들어 있어 로컬 서버 구성요소에 넘길 수 없습니다";
}

std::string component_failed(const std::string& op) {
    return "로컬 서버 구성요소가 " + op + "에 실패했습니다 (내용 없음)";
}

std::string component_version(const std::string& path, int version, int wanted) {
    return "로컬 서버 구성요소의 버전이 맞지 않습니다: " + path + " (ABI 버전 " + std::to_string(version) +
           ", 필요한 버전 " + std::to_string(wanted) + ")";
}

std::string no_master_scope(const std::string& path) {
    return "로컬 서버 구성요소가 관리자 계정의 범위를 알려 주지 않았습니다: " + path;
}

std::string component_not_loaded(const std::string& path, const std::string& why) {
    return "로컬 서버 구성요소를 불러오지 못했습니다: " + path + " (" + why + ")";
}

std::string no_library_loaded(const std::string& symbol) {
    return "불러온 라이브러리가 없어 찾을 수 없습니다: " + symbol;
}

std::string component_symbol_missing(const std::string& symbol, const std::string& path, const std::string& why) {
    return "로컬 서버 구성요소에 " + symbol + " 함수가 없습니다: " + path + " (" + why + ")";
}

std::string also_not_in(const std::string& first_error, const std::string& second) {
    return first_error + "; " + second + "에도 없습니다";
}

}  // namespace sv::core::texts
