// Draws names of temporaries as karvo's makers draw them, for the end-to-end tests that plant
// leftovers and look-alikes of them: a right name is right by the maker's hand, never by a copy of
// how it is made.
//   temporary_names DIR PREFIX...  -> for each PREFIX, one line: a name create_unique_file made with
//                                     it in DIR (and that file removed again)
// A failure prints "ERROR: <kind>: <message>" on standard error and exits 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/temporary.hpp"
#include "driver_main.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: temporary_names DIR PREFIX...\n", stderr);
        return 2;
    }
    return karvo::tools::run_driver([&] {
        for (int i = 2; i < argc; ++i) {
            karvo::CreatedFile made = karvo::create_unique_file(argv[1], argv[i]);
            ::close(made.fd);
            made.held.release();
            std::filesystem::remove(made.path);
            std::printf("%s\n", made.path.filename().c_str());
        }
        return 0;
    });
}
