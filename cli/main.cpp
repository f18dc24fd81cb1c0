#include "cli/app.h"

int main(int argc, char** argv) { return vantrel::cli::run(argc, argv); }
