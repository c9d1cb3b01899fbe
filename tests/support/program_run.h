// SPDX-License-Identifier: MIT
// Runs a program as a user would, with its standard streams in files.
#ifndef TEST_PROGRAM_RUN_H
#define TEST_PROGRAM_RUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_test_support.h"

extern char **environ;

struct ProgramResult {
    int status = -1; // exit status, -1 when not exited normally
    std::string out;
    std::string err;
};

// This process's environment with `env` laid over it; an empty value unsets.
inline std::map<std::string, std::string> environment_with(const std::map<std::string, std::string> &env)
{
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const size_t eq = kv.find('=');
        if (eq != std::string::npos)
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto &[k, v] : env)
        vars[k] = v;
    return vars;
}

// Runs argv (argv[0] looked up in PATH when it has no slash) with `input`
// on standard input and the variables of `vars` that are not empty.
inline ProgramResult run_captured(std::vector<std::string> argv_strings, const std::string &input,
                                  const std::map<std::string, std::string> &vars)
{
    TempDir io;
    write_file(io.file("in"), input);
    std::vector<std::string> env_strings;
    for (const auto &[k, v] : vars)
        if (!v.empty())
            env_strings.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, io.file("in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("cannot run " + argv_strings[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ProgramResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(io.file("out"));
    r.err = read_file(io.file("err"));
    return r;
}

#endif
