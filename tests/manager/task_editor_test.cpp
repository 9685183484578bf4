int RunTaskEditorTests(int, char**) {
    return 0;
}
