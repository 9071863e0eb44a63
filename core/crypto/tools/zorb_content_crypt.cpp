// zorb_content_crypt: enciphers or deciphers a whole file with the content
// cipher of the daemon's shipped files (feature_set_mapping.cfg). Used by the
// build to produce the shipped mapping, and by operators and tests to read
// or write one.
//   zorb_content_crypt encrypt|decrypt <input> <output>
// Exit status 0 on success, 1 on failure (the reason is logged), 2 on usage.
#include <stdio.h>
#include <string.h>

#include "zorb_content.h"

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "encrypt") != 0 && strcmp(argv[1], "decrypt") != 0)) {
    fprintf(stderr, "usage: %s encrypt|decrypt <input> <output>\n", argv[0]);
    return 2;
  }
  ContentMgr* mgr = ContentMgr::GetInstance();
  bool ok = strcmp(argv[1], "encrypt") == 0 ? mgr->EncryptFile(argv[2], argv[3]) : mgr->DecryptFile(argv[2], argv[3]);
  if (!ok) fprintf(stderr, "%s: %s %s failed\n", argv[0], argv[1], argv[2]);
  return ok ? 0 : 1;
}
