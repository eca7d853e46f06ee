#include "engine/entry.hpp"

int main(int argc, char** argv) { return tidewell::engine_startup(argc, argv); }
