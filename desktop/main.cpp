// The executable's entry: everything happens in run().
#include "desktop/app/run.h"

int main(int argc, char** argv)
{
    return zarn::desktop::run(argc, argv);
}
