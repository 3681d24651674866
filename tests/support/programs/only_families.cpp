// only-families FAMILY... -- PROGRAM [ARGS...]: runs PROGRAM with socket()
// refused (EAFNOSUPPORT) for every address family but the ones named
// (AF_UNIX, AF_INET, AF_INET6, AF_NETLINK, AF_PACKET), as systemd's
// RestrictAddressFamilies= does.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::map<std::string, unsigned> known = {
        {"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET}};
    std::vector<unsigned> allowed;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const auto it = known.find(argv[i]);
        if (it == known.end()) {
            std::fprintf(stderr, "only-families: unknown family %s\n", argv[i]);
            return 2;
        }
        allowed.push_back(it->second);
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: only-families FAMILY... -- PROGRAM [ARGS...]\n");
        return 2;
    }
    // nr == socket: allowed families go through, any other is refused.
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    for (unsigned family : allowed) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, family, 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)));
    sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("only-families: seccomp");
        return 77;
    }
    ::execv(argv[i + 1], argv + i + 1);
    std::perror(argv[i + 1]);
    return 127;
}
