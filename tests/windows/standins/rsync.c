/* A Windows stand-in for rsync in the tests of "k8s pvc rsync" under Wine (a Linux rsync cannot be the child of
 * a Windows program there). It records its command line, proves the port forward by reading the SSH server's
 * banner through the port that its remote-shell argument names, and then ends as the test asks.
 *
 * Environment: STANDIN_RECORD, the file it writes (UTF-8 lines: "argc N", one "arg <text>" per argument, the
 * whole command line as "cmdline <text>", "banner <first line the server sent>", and finally "done");
 * STANDIN_SLEEP, seconds to wait after the banner (the test interrupts the tool meanwhile); STANDIN_EXIT, the
 * exit status (default 0). */
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE* record;

static void put(const char* key, const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* utf8 = malloc((size_t)n);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, n, NULL, NULL);
    fprintf(record, "%s %s\n", key, utf8);
    fflush(record);
    free(utf8);
}

/* The number after " -p " in the remote-shell argument, or 0. */
static int port_of(const wchar_t* shell) {
    const wchar_t* p = wcsstr(shell, L" -p ");
    return p ? _wtoi(p + 4) : 0;
}

static void read_banner(int port) {
    WSADATA wsa;
    char line[256];
    size_t used = 0;
    SOCKET s;
    struct sockaddr_in addr;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((u_short)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&addr, sizeof addr) == 0) {
        while (used + 1 < sizeof line) {
            int got = recv(s, line + used, 1, 0);
            if (got <= 0 || line[used] == '\n') break;
            used++;
        }
    }
    while (used > 0 && (line[used - 1] == '\r' || line[used - 1] == '\n')) used--;
    line[used] = 0;
    fprintf(record, "banner %s\n", line);
    fflush(record);
    closesocket(s);
    WSACleanup();
}

int main(void) {
    int argc = 0, i;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    wchar_t path[1024];
    const char* sleep_for = getenv("STANDIN_SLEEP");
    const char* exit_with = getenv("STANDIN_EXIT");
    if (!GetEnvironmentVariableW(L"STANDIN_RECORD", path, 1024)) return 90;
    record = _wfopen(path, L"w");
    if (!record) return 91;
    fprintf(record, "argc %d\n", argc - 1);
    for (i = 1; i < argc; i++) put("arg", argv[i]);
    put("cmdline", GetCommandLineW());
    if (argc > 4) read_banner(port_of(argv[4]));
    if (sleep_for) {
        fprintf(record, "sleeping\n");
        fflush(record);
        Sleep((DWORD)atoi(sleep_for) * 1000);
    }
    fprintf(record, "done\n");
    fclose(record);
    return exit_with ? atoi(exit_with) : 0;
}
