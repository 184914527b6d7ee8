#include "bytes.h"
#include "heightfield.h"
#include "shift.h"

#include <cstdio>
#include <new>

int main(int argc, char** argv) {
    int status;
    try {
        status = run_shift({argv + 1, argv + argc});
    } catch (const fatal_error& e) {
        std::fputs(e.what(), e.on_stdout ? stdout : stderr);
        status = 1;
    } catch (const std::bad_alloc&) {
        std::fputs("Out of memory\n", stderr);
        status = 1;
    }
    return finish_stdout(status);
}
