/* Starts the interpreter, runs a script, finalizes it, and does that again
 * ROUNDS times in one process: an extension module must give every new
 * life of the interpreter a working module of its own.
 *
 * usage: reinit SCRIPT ROUNDS    (exit 0 only when every round succeeded)
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

static char* read_text(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return NULL;
    }
    size_t size = 0;
    size_t capacity = 4096;
    char* text = malloc(capacity);
    for (;;) {
        if (text == NULL) {
            fclose(file);
            return NULL;
        }
        size += fread(text + size, 1, capacity - size - 1, file);
        if (size < capacity - 1) {
            break;
        }
        capacity *= 2;
        text = realloc(text, capacity);
    }
    int failed = ferror(file);
    fclose(file);
    if (failed) {
        free(text);
        return NULL;
    }
    text[size] = '\0';
    return text;
}

int main(int argc, char** argv) {
    if (argc != 3 || atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: %s SCRIPT ROUNDS\n", argv[0]);
        return 2;
    }
    char* script = read_text(argv[1]);
    if (script == NULL) {
        return 2;
    }
    int rounds = atoi(argv[2]);
    int status = 0;
    for (int round = 1; round <= rounds && status == 0; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(script) != 0) {
            /* the traceback is already on stderr */
            fprintf(stderr, "round %d: the script failed\n", round);
            status = 3;
        }
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "round %d: Py_FinalizeEx failed\n", round);
            status = status ? status : 4;
        }
        if (status == 0) {
            printf("round %d finalized\n", round);
            fflush(stdout);
        }
    }
    free(script);
    return status;
}
