// Makes the default key container of the crypto provider in a new wine prefix, once, before
// any test runs. Test programs that start side by side would otherwise race to make it on
// their first cipher call, and the losers' new-key-set acquisitions fail.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>

int main() {
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, 0) ||
        (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET) &&
         CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))) {
        CryptReleaseContext(provider, 0);
        return 0;
    }
    std::fprintf(stderr, "the default key container cannot be made: %lu\n", GetLastError());
    return 1;
}
