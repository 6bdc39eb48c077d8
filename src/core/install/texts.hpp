// Every text a user reads, worded here and nowhere else: the core's own
// messages, prompts and labels, and the failure kinds the platform backends
// report turned into Korean. Each section belongs to one facility.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "files.hpp"
#include "http.hpp"
#include "process.hpp"
#include "task.hpp"
#include "web_view.hpp"

namespace sv::core::texts {

// ---------------------------------------------------------------- bridge and window

// A page's call that nobody answered; its promise must never hang.
inline constexpr const char* DROPPED_CALL = "요청이 처리되지 않았습니다";
// Sent by a document that is no longer the one on screen.
inline constexpr const char* STALE_CALL = "지금 보이는 페이지가 보낸 요청이 아닙니다";
// Not a call the page-side script makes.
inline constexpr const char* BAD_CALL = "잘못된 호출입니다";
// The window has no bridge (yet, or any more).
inline constexpr const char* NO_BRIDGE = "이 창에서는 호출할 수 없습니다";
// The page-side script: an argument that is not an object; an answer it cannot read.
inline constexpr const char* ARG_NOT_OBJECT = "인자는 객체여야 합니다";
inline constexpr const char* UNREADABLE_ANSWER = "응답을 읽을 수 없습니다";
// A document that may not use the bridge.
inline constexpr const char* NOT_ALLOWED_HERE = "이 화면에서는 사용할 수 없습니다";
// A second call of a method while the first is still running.
inline constexpr const char* ALREADY_RUNNING = "같은 요청을 처리하는 중입니다 — 끝난 뒤 다시 시도하세요";
// The elevation prompt asked for before has not been answered yet.
inline constexpr const char* PROMPT_OPEN = "관리자 권한을 묻는 창이 이미 열려 있습니다";
// A method the bridge does not have.
std::string unknown_method(const std::string& method);
inline constexpr const char* UNKNOWN_ERROR = "알 수 없는 오류";

// The save dialog of a download the dashboard offers.
inline constexpr const char* SAVE_TITLE = "받은 파일을 저장할 곳";
inline constexpr const char* SAVE_ACCEPT = "저장";
inline constexpr const char* SAVE_CANCEL = "취소";

// Why the main window could not be had.
std::string window_failure(sv::platform::WindowFailure kind);
// Shown in the window in place of the page when its engine ended and could not
// be started again for the reason `kind`; also the start-up error file's text.
std::string engine_lost(sv::platform::WindowFailure kind);
// Asked when the page has not responded for a while: yes waits on, no shows it again.
inline constexpr const char* UNRESPONSIVE_QUESTION =
    "화면이 한동안 응답하지 않습니다. 처리할 일이 많거나 PC가 바쁠 수 있습니다.\n\n"
    "계속 기다릴까요?\n\n"
    "[예] 기다립니다. 입력하던 내용은 그대로 남습니다.\n"
    "[아니요] 화면을 다시 불러옵니다. 저장하지 않은 입력은 사라집니다.";
// Asked below a start-up failure that has a remedy to download.
inline constexpr const char* OFFER_DOWNLOAD = "다운로드 페이지를 지금 열까요?";

// A port box that does not hold a number (the pages and the wizard).
inline constexpr const char* PORT_NOT_NUMBER = "포트는 숫자여야 합니다";
// The set-up page's last step: the dashboard answered, or not yet at `address`.
inline constexpr const char* CONNECTED = "연결됨";
std::string server_not_answering(const std::string& address);
// The agent's program `program` is not there, or could not be started for `why`.
std::string program_missing(const std::string& program);
std::string program_not_started(const std::string& program, const std::string& why);
// The start flow got no window from the backend.
inline constexpr const char* WINDOW_NOT_MADE = "창을 만들지 못했습니다";
// The tray menu's items.
inline constexpr const char* TRAY_OPEN = "열기";
inline constexpr const char* TRAY_COPY_ADDRESS = "다른 PC 접속 주소 복사";
inline constexpr const char* TRAY_QUIT = "종료";
// The desktop app could not start for `why` (the error box, standard error).
std::string cannot_open(const std::string& brand, const std::string& why);
// The desktop module at `path` could not be loaded, or has no entry `entry`.
std::string module_not_loaded(const std::string& path, const std::string& why);
std::string module_entry_missing(const std::string& entry, const std::string& path, const std::string& why);
// An address a page asked the browser to open and that was not opened (told on
// standard error only): not clicked, or over `per_minute` a minute.
inline constexpr const char* NOT_USER_ACTION = "사용자가 누른 것이 아님";
std::string too_many_opens(std::size_t per_minute);
std::string not_opened_in_browser(const std::string& why, const std::string& address);

// ---------------------------------------------------------------- built-in pages

// The set-up page's subtitle for a client, a server, and a PC not set up yet.
inline constexpr const char* SUBTITLE_CLIENT = "클라이언트 PC 설정 — 서버 PC 주소와 병원코드만 넣습니다(한 번만).";
inline constexpr const char* SUBTITLE_SERVER = "서버 PC 설정 — 병원코드와 대표(관리자) 계정을 넣습니다(한 번만).";
inline constexpr const char* SUBTITLE_NONE = "이 PC 의 역할을 고르세요. 설정은 한 번만 합니다.";
// The waiting page: its title, its buttons and its text (HTML; brand and
// address escaped by the caller).
inline constexpr const char* WAIT_TITLE = "서버에 연결하는 중";
inline constexpr const char* RETRY_LABEL = "다시 시도";
inline constexpr const char* START_SERVER_LABEL = "서버 시작(관리자 권한)";
std::string wait_body(const std::string& brand_html, const std::string& address_html);

// ---------------------------------------------------------------- HTTP

// The short name of what kept a GET from an answer, which the set-ups put
// between brackets ("연결 거부"); "" for none.
std::string http_failure(sv::platform::HttpFailure kind);

// ---------------------------------------------------------------- processes

// What the user reads of a program that could not be started or did not run to
// its own end ("프로그램이 신호 9 (SIGKILL)로 끝났습니다"); "" for none.
std::string process_failure(const sv::platform::ProcessFailure& failure);

// ---------------------------------------------------------------- files, libraries, randomness

// Why a file operation failed, in Korean for the common causes a clinic's PC
// meets (no rights, a full or read-only disk); the system's text otherwise.
// Compared with std::errc, so system codes of any platform are recognised.
std::string file_reason(const std::error_code& ec);

// Stands in for the loader's own text when it gave none.
inline constexpr const char* UNKNOWN_LOADER_REASON = "알 수 없는 이유";

// No cryptographically secure source of random bytes could be had.
inline constexpr const char* NO_SECURE_RANDOM = "보안 난수 생성기를 초기화할 수 없습니다";

// ---------------------------------------------------------------- set-ups

// Another set-up holds the installation folder (the page's or a wizard's).
inline constexpr const char* SETUP_BUSY = "다른 설정이 진행 중입니다 — 끝난 뒤 다시 시도하세요";
// The console wizard's client branch on a PC that is the server PC already.
inline constexpr const char* CLIENT_ON_SERVER_PC =
    "이 PC 는 서버 PC 입니다(sv_config.json 이 있습니다) — 클라이언트로 설정하면 이 PC 의 에이전트가 로컬 서버 "
    "대신 다른 서버로 보내게 됩니다. 그래도 클라이언트로 설정할까요? (y/n)";
// A port the local server could not listen on.
inline constexpr const char* PORT_RANGE = "포트는 1~65535 사이의 숫자여야 합니다";
// The installation folder `base` could not be locked at all; when this user may
// not, who may (`holders`, the group the system names, when it names one).
std::string setup_lock_failure(const std::string& base, const std::error_code& ec, const std::string& holders = "");
// No owner account exists after the set-up asked the store for one; `reason` is the store's.
std::string no_owner_account(const std::string& reason);
// The store did not create the owner account and the set-up goes on (an
// account of that id stays as it is); `reason` is the store's.
std::string owner_account_kept(const std::string& reason);
// A request to end the program came during a set-up, which puts the files back.
inline constexpr const char* SETUP_INTERRUPTED = "설정을 중단했습니다";
// A file the set-up is about to replace cannot be kept to be put back on a failure.
std::string cannot_keep(const std::string& path, const std::error_code& ec);
// A failed set-up could not put `path` back as it was; follows the failure's own message.
std::string not_put_back(const std::string& path, const std::error_code& ec);
// A set-up that did not end (killed, a power cut) left `path`, which could not
// be put back as it was before it.
std::string unfinished_setup_left(const std::string& path, const std::error_code& ec);

// The page's set-ups: what they refuse, and what they say when done.
inline constexpr const char* CODE_NOT_ALNUM = "병원코드는 영문·숫자만";
inline constexpr const char* NO_CLINIC_NAME = "병원명을 넣어 주세요";
std::string password_too_short();  // names::MIN_PASSWORD_LENGTH
inline constexpr const char* SERVER_SETUP_DONE = "서버 PC 설정이 끝났습니다";
inline constexpr const char* NO_SERVER_ADDRESS = "서버 PC 주소를 넣어 주세요";
std::string unreadable_server_address(const std::string& address);
// The server answered the health check with the 2xx `status` other than 200.
std::string server_answered(int status);
// The health check failed (`failure`, its short name); the page's wording.
std::string server_unreachable(const std::string& failure);
inline constexpr const char* CLIENT_SETUP_DONE = "서버 연결 OK";
// The words the page's LAN answer may be: the default, and how a no begins.
inline constexpr const char* LAN_DEFAULT = "예";
inline constexpr const char* LAN_NO = "아니";
// An elevated request for another installation folder than this process's.
std::string other_installation(const std::string& asked, const std::string& ours);
// The store's environment variable `name` could not be set.
std::string env_not_set(const std::string& name);
// A failure of a set-up in the console (the wizard, the elevated process).
std::string setup_error(const std::string& message);

// ---------------------------------------------------------------- console wizard

inline constexpr const char* INPUT_ENDED = "입력이 끝났습니다";
inline constexpr const char* WIZARD_TITLE = "=== 셀바린 설치 ===";
inline constexpr const char* ASK_KIND =
    "1) 서버 설치(이 PC 가 셀바린 서버)  2) 클라이언트 설치(다른 PC 에서 화면만)  — 번호";
inline constexpr const char* ASK_CENTRAL = "중앙 서버 주소";
inline constexpr const char* ASK_CODE = "병원코드(영문·숫자)";
inline constexpr const char* ASK_NAME = "병원명";
inline constexpr const char* ASK_PORT = "포트";
inline constexpr const char* ASK_LAN = "병원 안 다른 PC 에서도 열기(LAN 공유)? (y/n)";
inline constexpr const char* KEY_CREATED =
    "✔ 암호화 열쇠 생성 secrets/server_private.pem (이 파일을 잃으면 저장된 덴트웹 로그인 정보를 다시 "
    "넣어야 합니다)";
inline constexpr const char* CLINIC_REGISTERED = "✔ 병원 등록 — 전송키 발급";
inline constexpr const char* OWNER_CREATED = "✔ 대표 계정 생성";
inline constexpr const char* OWNER_INTRO = "대표(관리자) 계정을 만듭니다 — 이 계정으로 모든 화면에 들어갑니다";
inline constexpr const char* ASK_UID = "아이디";
std::string ask_password();  // names::MIN_PASSWORD_LENGTH
std::string password_too_short_wizard();
// The server branch's last lines: the local server `local`, the service step `step`, the login address `login`.
std::string agent_settings_done(const std::string& local);
std::string server_wizard_done(const std::string& step, const std::string& login);
inline constexpr const char* CLIENT_TITLE = "--- 클라이언트 설치 (이 PC 는 화면만 봅니다 · 서버 PC 는 따로) ---";
inline constexpr const char* ASK_SERVER_ADDRESS = "서버 PC 주소 (예: http://192.168.0.10:8100)";
// The health check failed (`failure`, its short name); the wizard's wording names the service step.
std::string server_unreachable_wizard(const std::string& failure, const std::string& step);
inline constexpr const char* ASK_GO_ON = "그래도 계속할까요? (y/n)";
inline constexpr const char* ASK_CLIENT_CODE = "병원코드(서버 설치 때 넣은 것)";
std::string shortcut_done(const std::string& path);
std::string client_settings_done(const std::string& address);
inline constexpr const char* CLIENT_WIZARD_DONE =
    "설치 완료 — 바탕화면 «셀바린» 를 열어 로그인하세요(계정은 서버 PC 의 대표 계정이 만들어 줍니다)";

// ---------------------------------------------------------------- administrator rights

// The elevation prompt was answered "no".
inline constexpr const char* RIGHTS_DECLINED = "관리자 권한을 받지 못해 아무것도 바꾸지 않았습니다";
// What was started to have them runs without them all the same (the user is no administrator).
inline constexpr const char* RIGHTS_NOT_GIVEN =
    "관리자 권한으로 실행되지 않아 아무것도 바꾸지 않았습니다 — 관리자 계정으로 다시 시도하세요";
// The process with administrator rights could not be started, or gave no answer.
std::string elevated_failure(const std::error_code& ec);
// The console wizard, before it asks for the rights.
inline constexpr const char* ASKING_FOR_RIGHTS =
    "셀바린 설정에는 관리자 권한이 필요합니다 — 나타나는 확인 창에서 «예»를 누르세요.";
// And once the wizard it started with them has ended.
inline constexpr const char* CONTINUED_WITH_RIGHTS = "관리자 권한으로 연 새 창에서 설정했습니다.";
// A scripted wizard (its input is not a terminal) cannot be asked at a prompt.
inline constexpr const char* RIGHTS_NEEDED =
    "관리자 권한이 필요합니다 — 관리자 권한으로 연 명령 프롬프트에서 실행하세요. 바뀐 것은 없습니다";
// The last line of a console window that closes with the wizard.
inline constexpr const char* PRESS_ENTER = "창을 닫으려면 Enter 키를 누르세요.";

// ---------------------------------------------------------------- files

// A folder or a file at `path` that could not be made, written or looked at, for `ec`.
std::string folder_not_made(const std::string& path, const std::error_code& ec);
std::string file_not_written(const std::string& path, const std::error_code& ec);
std::string file_not_checked(const std::string& path, const std::error_code& ec);
// Agent settings or another JSON file at `path` that a set-up cannot edit or read.
std::string not_an_object(const std::string& path);
std::string too_large_to_edit(const std::string& path, std::size_t limit_mib);
std::string unreadable_to_edit(const std::string& path, const std::error_code& ec);
std::string bad_content(const std::string& path);
// The server settings' port is not one (`value`, its JSON text).
std::string bad_port_value(const std::string& value);

// What is wrong with a server key file that cannot be the key (the stored
// DentWeb login details are encrypted with it, so it is never replaced).
enum class KeyFileProblem { empty, folder, not_a_file, link, foreign_owner, open_rights };
// Names the file (and for foreign_owner its `owner`) and what to do.
std::string unusable_key_file(const std::string& path, KeyFileProblem problem, const std::string& owner = "");
// A key file that someone other than the installation's operators may have put
// there or may read: named, with what to do.
std::string untrusted_key_file(const std::string& path, sv::platform::SecretRightsProblem problem);

// ---------------------------------------------------------------- service

// The record the system keeps of a local server that could not start: the error's one line.
std::string service_not_started(const std::string& error_line);

// Why the local server could not be started with administrator rights.
std::string elevation_failure(sv::platform::ElevationFailure kind);

// The local server component: a text with a NUL for the field `what`; an
// operation `op` that failed without a text; a component of another contract
// version; one that gives no owner scope; one that cannot be loaded or lacks a
// function; and where else it was looked for (`also`, after the first error).
std::string nul_in_text(const std::string& what);
std::string component_failed(const std::string& op);
std::string component_version(const std::string& path, int version, int wanted);
std::string no_master_scope(const std::string& path);
std::string component_not_loaded(const std::string& path, const std::string& why);
std::string no_library_loaded(const std::string& symbol);
std::string component_symbol_missing(const std::string& symbol, const std::string& path, const std::string& why);
std::string also_not_in(const std::string& first_error, const std::string& second);
// The fields and operations those texts name.
inline constexpr const char* FIELD_BASE = "설치 폴더";
inline constexpr const char* FIELD_CODE = "병원코드";
inline constexpr const char* FIELD_NAME = "병원명";
inline constexpr const char* FIELD_EXTRA = "추가 정보";
inline constexpr const char* FIELD_SCOPE = "범위";
inline constexpr const char* FIELD_USER_ID = "아이디";
inline constexpr const char* FIELD_PASSWORD = "비밀번호";
inline constexpr const char* FIELD_DISPLAY_NAME = "이름";
inline constexpr const char* OP_SET_BASE = "설치 폴더 지정";
inline constexpr const char* OP_REGISTER = "병원 등록";
inline constexpr const char* OP_CLINIC_KEY = "전송 키 조회";
inline constexpr const char* OP_CREATE_USER = "계정 만들기";

}  // namespace sv::core::texts
