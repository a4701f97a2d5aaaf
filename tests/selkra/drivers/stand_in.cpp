// A stand-in for the external Selkra compiler and VM, for the runner's tests.
// Called as "skc" it plays the compiler, as anything else the VM. What it does
// is chosen by SELKRA_STAND_IN_MODE; the VM echoes its arguments and its
// working directory so tests can check the command line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string mode() {
    const char* m = std::getenv("SELKRA_STAND_IN_MODE");
    return m ? m : "";
}

int compiler(int argc, char** argv) {
    const std::string m = mode();
    if (m == "compile-fail-stdout") {
        std::printf("  line 1: unexpected token  \n");
        return 1;
    }
    if (m == "compile-no-output") return 0;
    if (m == "compile-hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (argc != 4 || std::strcmp(argv[2], "-o") != 0) {
        std::fprintf(stderr, "usage: skc <src> -o <out>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(argv[3], std::ios::binary);
    out << "COMPILED\n" << src;
    return 0;
}

int vm(int argc, char** argv) {
    const std::string m = mode();
    if (m == "vm-sleep") {
        std::printf("started\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (m == "vm-exit3") {
        std::fprintf(stderr, "script failed\n");
        return 3;
    }
    if (m == "vm-bad-utf8") {
        std::fwrite("a\xff" "b", 1, 3, stdout);
        return 0;
    }
    if (m == "vm-big") {
        std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 64; ++i) {  // 4 MiB on each stream
            std::fwrite(chunk.data(), 1, chunk.size(), stdout);
            std::fwrite(chunk.data(), 1, chunk.size(), stderr);
        }
        return 0;
    }
    if (m == "vm-linger") {
        // A child that keeps the output pipes open long after we exit.
        if (fork() == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(60));
            _exit(0);
        }
        std::printf("parent done\n");
        return 0;
    }
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::printf("cwd=%s\n", cwd);
    for (int i = 1; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
    if (argc > 1) {
        std::ifstream in(argv[argc - 1], std::ios::binary);
        std::string first;
        std::getline(in, first);
        std::printf("file-first-line=%s\n", first.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    const auto slash = self.rfind('/');
    if (slash != std::string::npos) self = self.substr(slash + 1);
    if (self == "skc" || self == "skc.exe") return compiler(argc, argv);
    return vm(argc, argv);
}
