#include "program.hpp"

int main()
{
  return ostrell::run_program();
}
