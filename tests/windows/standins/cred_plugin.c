/* A Windows credential plugin for the tests of "k8s find urls" under Wine: it writes KUBERNETES_EXEC_INFO into
 * the file that PLUGIN_INFO names, a note on its standard error, and an ExecCredential with the token given as
 * its first argument on its standard output. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* info = getenv("KUBERNETES_EXEC_INFO");
    const char* out = getenv("PLUGIN_INFO");
    if (argc < 2 || !info || !out) return 3;
    FILE* f = fopen(out, "w");
    if (!f) return 4;
    fputs(info, f);
    fclose(f);
    fputs("plugin note on stderr\n", stderr);
    printf(
        "{\"apiVersion\": \"client.authentication.k8s.io/v1\", \"kind\": \"ExecCredential\", "
        "\"status\": {\"token\": \"%s\"}}\n",
        argv[1]);
    return 0;
}
