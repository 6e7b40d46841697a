// SPDX-License-Identifier: MIT
// A program with what each hardening property acts on: a local array whose
// address escapes (the stack protector) and a copy into it of a size known
// at compile time (a fortified call).
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    char name[32];
    snprintf(name, sizeof name, "%s", argc > 0 ? argv[0] : "");
    printf("%zu\n", strlen(name));
    return 0;
}
