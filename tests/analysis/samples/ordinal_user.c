/* Reads the DLL's data without dllimport: mingw's auto-import patches the
   instruction at run time, and labels its operand __fu<N>_shared_counter. */
extern int shared_counter;
extern void named_export(void);
int main(void) {
  named_export();
  return shared_counter + 1;
}
