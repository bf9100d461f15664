#include <cstdio>

// The server start-up lands with its own feature; until then the executable
// only says so, so that `make run` has something honest to start.
int main() {
    std::fprintf(stderr, "vl-gateway: the server is not built yet\n");
    return 0;
}
