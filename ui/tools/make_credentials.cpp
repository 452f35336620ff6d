// station_passwd: writes the login's credentials file with a hashed password.
//
// Reads the user name and then the password from standard input, never from the command
// line: on a terminal it asks for both, the password twice and without echo; from a pipe
// it takes the first two lines. Writes {"usr": ..., "pss": <crypt(3) hash>} (yescrypt, or
// SHA-512-crypt with --sha512) over the file atomically, mode 0600. Nothing of either
// credential is printed.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "ui/base/paths.h"
#include "ui/settings/credentials.h"

namespace {

constexpr char kUsage[] =
    "usage: station_passwd [--sha512] [-o FILE]\n"
    "Reads a user name and a password from standard input and writes FILE\n"
    "(default /opt/tevra/configs/log.json) with the user name and a yescrypt hash\n"
    "of the password (SHA-512-crypt with --sha512), replacing it atomically, mode 0600.\n"
    "On a terminal it asks for both (the password twice, not echoed); from a pipe it\n"
    "reads two lines: the user name, then the password.\n";

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios saved_termios;
volatile sig_atomic_t echo_off = 0;

void restore_echo_and_die(int sig) {
    if (echo_off) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// One line of standard input without its newline; false at end of input.
bool read_line(std::string& line) {
    return static_cast<bool>(std::getline(std::cin, line));
}

bool read_hidden_line(const char* prompt, std::string& line) {
    std::fputs(prompt, stderr);
    if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) {
        std::perror("station_passwd: tcgetattr");
        return false;
    }
    struct termios quiet = saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    echo_off = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        echo_off = 0;
        std::perror("station_passwd: tcsetattr");
        return false;
    }
    const bool ok = read_line(line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
    echo_off = 0;
    return ok;
}

void wipe(std::string& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

int fail(const std::string& why) {
    std::cerr << "station_passwd: " << why << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = CREDENTIALS_PATH;
    HashMethod method = HashMethod::kYescrypt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sha512") {
            method = HashMethod::kSha512;
        } else if ((arg == "-o" || arg == "--output") && i + 1 < argc) {
            path = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else {
            // Also what a user name or password given as an argument ends in.
            std::cerr << "station_passwd: unexpected argument (the user name and the password "
                         "are read from standard input)\n"
                      << kUsage;
            return 2;
        }
    }

    std::string user;
    std::string password;
    if (isatty(STDIN_FILENO)) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            signal(sig, restore_echo_and_die);
        }
        std::fputs("User name: ", stderr);
        if (!read_line(user)) {
            return fail("no user name given");
        }
        std::string again;
        const bool read =
            read_hidden_line("Password: ", password) && read_hidden_line("Password again: ", again);
        const bool same = read && constant_time_equal(password, again);
        wipe(again);
        if (!read) {
            wipe(password);
            return fail("no password given");
        }
        if (!same) {
            wipe(password);
            return fail("the two passwords differ; nothing written");
        }
    } else if (!read_line(user) || !read_line(password)) {
        wipe(password);
        return fail("expected two lines on standard input: the user name, then the password");
    }

    std::string error;
    const bool written = write_credentials_file(path, user, password, method, &error);
    wipe(password);
    if (!written) {
        return fail(error);
    }
    std::cerr << "station_passwd: wrote " << path << "\n";
    return 0;
}
