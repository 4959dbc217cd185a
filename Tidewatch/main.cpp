// Entry point. The interface and the command-line modes are not built yet, so
// every start says so and fails instead of pretending to run.
#include <cstdio>

int main(int, char**)
{
    std::fputs("tidewatch: the interface is not part of this build yet\n", stderr);
    return 1;
}
