// The executable's entry. The application shell that it starts is assembled in later steps of the
// build-out; until then the program says so and ends.
#include <cstdio>

int main()
{
    std::fputs("zarn-edge: the application shell is not part of this build yet\n", stderr);
    return 1;
}
