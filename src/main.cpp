#include "app/run.hpp"

int main(int argc, char** argv) { return quellora::app::run(argc, argv); }
