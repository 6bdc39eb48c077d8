// Administrator rights: whether this process has them, and running with them.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace sv::platform {

// Whether this process may change the installation itself: on Windows whether
// it runs with administrator rights (an administrator's elevated process); on
// Linux always (the installation's group decides, file by file).
bool may_change_installation();

// How asking for administrator rights to run something ended.
enum class ElevatedEnd {
    done,      // it ran (and answered, where an answer was asked for)
    declined,  // the user said no at the prompt: nothing ran
    failed,    // it could not be asked for, or what ran gave no answer (`error` says why)
};

struct ElevatedOutcome {
    ElevatedEnd end = ElevatedEnd::failed;
    std::string answer;     // done, with an exchange: the elevated process's answer
    int status = 0;         // done: its exit status, once it has ended
    std::error_code error;  // failed: why
};

// Runs this program again with administrator rights, asked for through the
// system's own prompt, with `args` and then the name of a channel as its last
// argument. The channel, which no process of this user without those rights
// can open, carries `request` to it and its answer back: nothing of either is
// on its command line. Waits at most `timeout_secs` for the answer. Where the
// system has no such prompt (Linux), failed.
ElevatedOutcome exchange_elevated(const std::vector<std::string>& args, const std::string& request,
                                  double timeout_secs);

// In the process that exchange_elevated started: the request from the channel
// it was given, and the answer sent back. Throws std::system_error when the
// channel cannot be used.
class ElevatedRequest {
public:
    virtual ~ElevatedRequest() = default;
    virtual std::string request() const = 0;
    virtual void answer(const std::string& text) = 0;
};
std::unique_ptr<ElevatedRequest> open_elevated_request(const std::string& channel);

// Runs this program again with administrator rights in a console window of
// its own, with `args`, and waits for it: done with its exit status, or
// declined. Where the system has no such prompt (Linux), failed.
ElevatedOutcome run_elevated_in_console(const std::vector<std::string>& args);

// Starts a program with administrator rights in a console window of its own
// in `cwd`, not waited for: done once it is started, or declined.
ElevatedOutcome start_in_console_elevated(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace sv::platform
