// Console capture for tests: the console is standard output, so what a
// function prints is read back from a file put behind descriptor 1.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

// Runs `fn` with standard output (stdio and raw writes alike) sent to an
// unnamed temporary file and returns what it wrote. A file, unlike a pipe,
// never blocks a writer that prints more than a pipe holds.
template <class Fn> std::string capture_stdout(Fn fn)
{
    fflush(stdout);
    FILE *sink = tmpfile();
    if (sink == nullptr)
        return "<no capture file>";
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    rewind(sink);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), sink)) > 0)
        out.append(buf, n);
    fclose(sink);
    return out;
}
