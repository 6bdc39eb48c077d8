// How the wizard's tests run the built programs on the system under test:
// with an environment changed from this one, answers from a file as a
// scripted install pipes them, output captured; and the user's desktop, where
// the client set-up puts its shortcut.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sv::test::wizard {

using Env = std::map<std::string, std::optional<std::string>>;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs `exe args...` with `input` as its standard input and this environment
// changed by `env` (nullopt removes a variable); its files go to `scratch`.
Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::string& input, const Env& env,
            const std::string& scratch);

// The built programs and the fake component, by their absolute paths.
const std::string& setup_exe();
const std::string& main_exe();
const std::string& fake_component();
// Their names in an installation folder.
extern const std::string COMPONENT_FILE;
extern const std::string SETUP_FILE;
// Copies a built program to `to`, where it can be run.
void copy_program(const std::string& from, const std::string& to);

// The user's desktop for one test: made for it in the test's home folder
// `home` where the system keeps it there, or put back as it was after it.
class Desktop {
public:
    virtual ~Desktop() = default;
    // What the programs' environment needs to find it.
    virtual Env env() const = 0;
    // The shortcut the client set-up makes.
    virtual std::string link() const = 0;
    // True while nothing has been put on it.
    virtual bool untouched() const = 0;
};
std::unique_ptr<Desktop> desktop(const std::string& home);

}  // namespace sv::test::wizard
