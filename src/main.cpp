#include <cstdio>

int main() {
    std::printf("quellora-raza %s\n", QUELLORA_VERSION);
    return 0;
}
