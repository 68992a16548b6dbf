/* A library for the test of bind_delay_imports: one function and one data export. */
__declspec(dllexport) int qvx_probe_value = 7;
__declspec(dllexport) int qvx_probe_answer(void) { return 42; }
