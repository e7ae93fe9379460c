/*
 * Passes the arguments, without the program's name, to `run_program`.
 */
#include "program.hpp"

int main(int argc, char** argv)
{
  return ostrell::run_program({argv + 1, argv + argc});
}
