#include "App/Entry.h"

int main(int argc, char** argv) { return mira::Entry::main(argc, argv); }
