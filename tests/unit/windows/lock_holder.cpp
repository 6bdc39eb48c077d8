// Takes the installation lock of the folder its first argument names, writes
// "held" to the file its second names once it has it, and sleeps until it is
// ended from outside: the lock tests end it the hard way, without clean-up.
#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <string>

#include "files.hpp"
#include "lock.hpp"

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc != 3) return 2;
    const std::string base = sv::platform::utf8_of(std::filesystem::path(argv[1]));
    const sv::platform::InstallationLock lock = sv::platform::lock_installation(base, 10);
    if (!lock) return 3;
    {
        std::ofstream(std::filesystem::path(argv[2])) << "held";
    }
    ::Sleep(60'000);
    return 0;
}
