// Stands in for a program that shows message boxes: appends its caption, the style it
// was given and its text to $BOX_RECORD (NUL after each), and answers with the exit
// status $BOX_EXIT (0 = OK).
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* record = std::getenv("BOX_RECORD");
  if (argc != 3 || !record) return 100;
  std::FILE* out = std::fopen(record, "ab");
  if (!out) return 101;
  const char* style = std::getenv("PELORUS_MESSAGEBOX_STYLE");
  const char* fields[] = {argv[1], style ? style : "", argv[2]};
  for (const char* field : fields) {
    std::fputs(field, out);
    std::fputc('\0', out);
  }
  std::fclose(out);
  const char* answer = std::getenv("BOX_EXIT");
  return answer ? std::atoi(answer) : 0;
}
