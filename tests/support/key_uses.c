// Slipped in before OpenSSL, this counts the calls with which a program uses the key of a recipient
// entry, and the allocations that it asks of C++, which grow with whatever it copies or indexes. It
// writes them to the file that KEY_USES_REPORT names when the program ends.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned long aes_unwraps;
static unsigned long rsa_decryptions;
static unsigned long agreements;
static unsigned long allocations;

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

// OpenSSL itself asks for the key-wrap cipher as it starts, so its uses are what count.
int EVP_CipherInit_ex(void *context, const void *cipher, void *engine, const unsigned char *key,
                      const unsigned char *iv, int encrypting) {
    static const void *(*key_wrap)(void);
    if (key_wrap == NULL) key_wrap = (const void *(*)(void))next("EVP_aes_256_wrap");
    if (cipher != NULL && cipher == key_wrap() && !encrypting) ++aes_unwraps;
    return ((int (*)(void *, const void *, void *, const unsigned char *, const unsigned char *,
                     int))next("EVP_CipherInit_ex"))(context, cipher, engine, key, iv, encrypting);
}

int EVP_PKEY_decrypt_init(void *context) {
    ++rsa_decryptions;
    return ((int (*)(void *))next("EVP_PKEY_decrypt_init"))(context);
}

int EVP_PKEY_derive_init(void *context) {
    ++agreements;
    return ((int (*)(void *))next("EVP_PKEY_derive_init"))(context);
}

// operator new(std::size_t)
void *_Znwm(unsigned long size) {
    static void *(*allocate)(unsigned long);
    if (allocate == NULL) allocate = (void *(*)(unsigned long))next("_Znwm");
    ++allocations;
    return allocate(size);
}

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("KEY_USES_REPORT");
    FILE *file = path ? fopen(path, "w") : NULL;
    if (file == NULL) return;
    fprintf(file, "aes %lu\nrsa %lu\nec %lu\nallocations %lu\n", aes_unwraps, rsa_decryptions,
            agreements, allocations);
    fclose(file);
}
