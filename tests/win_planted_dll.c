/* A DLL that win_platform_test puts beside its executable, where a search of
   the application's directory finds it and the system-library loader must not. */
__declspec(dllexport) int vantikPlanted(void) { return 42; }
