/* Runs a program as a grandchild of the test and writes its peak resident memory (KiB) to the
 * file named first: a child forked straight from a large test process inherits that process's
 * pages, which would count as its own. Ends the way the program ended. */
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 254;
  pid_t pid = fork();
  if (pid < 0) return 254;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(252);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  FILE* f = fopen(argv[1], "w");
  if (f) {
    fprintf(f, "%ld\n", usage.ru_maxrss);
    fclose(f);
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}
