// Puts a CA certificate on a token as a trusted certificate (CKA_TRUSTED,
// which only the security officer may set), as the certificate manager's
// trusted import does.
//   gateway_token_trust MODULE TOKEN-LABEL SO-PIN CERT.der LABEL
#include <dlfcn.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what, CK_RV rv) {
    fprintf(stderr, "gateway_token_trust: %s: 0x%lx\n", what, (unsigned long)rv);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: gateway_token_trust MODULE TOKEN-LABEL SO-PIN CERT.der LABEL\n");
        return 2;
    }
    std::ifstream file(argv[4], std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, (long)der.size());
    if (cert == nullptr) return fail("not a DER certificate", 0);
    unsigned char* subject = nullptr;
    const int subject_len = i2d_X509_NAME(X509_get_subject_name(cert), &subject);
    X509_free(cert);
    if (subject_len <= 0) return fail("no subject", 0);

    void* module = dlopen(argv[1], RTLD_NOW);
    if (module == nullptr) return fail(dlerror(), 0);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK) return fail("C_GetFunctionList", 0);
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) return fail("C_Initialize", rv);
    CK_ULONG count = 0;
    f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (CK_ULONG i = 0; i < count && !found; ++i) {
        CK_TOKEN_INFO info;
        if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
        label.erase(label.find_last_not_of(' ') + 1);
        if (label == argv[2]) slot = slots[i], found = true;
    }
    if (!found) return fail("no token of that label", 0);
    CK_SESSION_HANDLE session;
    if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) != CKR_OK)
        return fail("C_OpenSession", rv);
    if ((rv = f->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(argv[3]), strlen(argv[3]))) != CKR_OK)
        return fail("C_Login", rv);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG authority = 2;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_TRUSTED, &yes, sizeof yes},
        {CKA_CERTIFICATE_CATEGORY, &authority, sizeof authority},
        {CKA_LABEL, argv[5], strlen(argv[5])},
        {CKA_ID, argv[5], strlen(argv[5])},
        {CKA_SUBJECT, subject, (CK_ULONG)subject_len},
        {CKA_VALUE, const_cast<char*>(der.data()), der.size()},
    };
    CK_OBJECT_HANDLE object;
    rv = f->C_CreateObject(session, t, sizeof t / sizeof t[0], &object);
    OPENSSL_free(subject);
    if (rv != CKR_OK) return fail("C_CreateObject", rv);
    f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    return 0;
}
