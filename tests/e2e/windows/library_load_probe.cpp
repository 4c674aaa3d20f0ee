// A program that loads the library it is named by the system's default search, as any program
// does that takes no care where its libraries come from: the script's proof that a library
// planted beside a program is taken when nothing stops it. Ends with 0 when the library loaded.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  return LoadLibraryW(argv[1]) != nullptr ? 0 : 1;
}
