/*
 * Restricts the library search first, then hands over to run().
 */
#include "cli/app.h"
#include "core/sys/library_search.h"

int main(int argc, char** argv) {
  vantrel::sys::restrict_library_search();
  return vantrel::cli::run(argc, argv);
}
