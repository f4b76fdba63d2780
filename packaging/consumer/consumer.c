/* A program of someone else's, built against an installed zerik_dll: the header must compile
 * as strict C99, the version it declares must be the one the build found, and the calls that
 * need no scanner must answer as documented. With no scanner present, the open fails. */
#include <stdio.h>
#include <string.h>
#include <zerik_dll.h>

#if ZERIK_DLL_VERSION != \
    ZERIK_DLL_VERSION_MAJOR * 10000 + ZERIK_DLL_VERSION_MINOR * 100 + ZERIK_DLL_VERSION_PATCH
#error "ZERIK_DLL_VERSION does not follow its parts"
#endif

static int failures = 0;

static void expect(int ok, const char* what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(int argc, char** argv) {
    int32_t pages = 7;
    int32_t bytes0 = 7;
    int32_t bytes1 = 7;
    uint16_t word = 7;
    ZkGlobalHandle block;
    const unsigned char* memory;
    uint32_t i;
    int zeroed = 1;

    if (argc != 2) {
        fprintf(stderr, "usage: %s EXPECTED_VERSION\n", argv[0]);
        return 2;
    }
    expect(strcmp(argv[1], ZERIK_DLL_VERSION_STRING) == 0, "header version is the package's");

    expect(Zerik_GetRxPages(NULL, &pages) == -1 && pages == 7, "GetRxPages(NULL) is -1");
    expect(Zerik_GetPipesRxBytes(NULL, &bytes0, &bytes1) == -1 && bytes0 == 7 && bytes1 == 7,
           "GetPipesRxBytes(NULL) is -1");
    expect(Zerik_ReadDspUshort(NULL, 0, 0x100, &word) == -1 && word == 7,
           "ReadDspUshort(NULL) is -1");
    expect(Zerik_StartScan(NULL) == -1, "StartScan(NULL) is -1");
    expect(Zerik_SetPageRcvHandler(NULL, NULL, NULL, NULL, NULL) == -1,
           "SetPageRcvHandler(NULL) is -1");
    expect(Zerik_CloseDevice(NULL) == 0, "CloseDevice(NULL) is 0");

    block = ZkGlobalAlloc(ZK_GHND, 1064);
    expect(block != 0 && ZkGlobalSize(block) == 1064, "a page block of 1064 bytes");
    memory = (const unsigned char*)ZkGlobalLock(block);
    expect(memory != NULL, "the block locks");
    for (i = 0; memory != NULL && i < 1064; ++i) zeroed &= memory[i] == 0;
    expect(zeroed, "the block is zero-filled");
    expect(ZkGlobalUnlock(block) == 0, "the block unlocks");
    expect(ZkGlobalFree(block) == 0, "the block is freed");
    expect(ZkGlobalSize(block) == 0, "a freed block has no size");

    expect(Zerik_OpenDevice(NULL) == NULL, "no scanner, no context");

    printf("consumer (C) of zerik_dll %s: %d failed\n", ZERIK_DLL_VERSION_STRING, failures);
    return failures == 0 ? 0 : 1;
}
