// Objects of the containers: handles, search templates and attributes.
#include <time.h>

#include "keyslot_fixture.h"
#include "test_certs.h"

using namespace kstest;

namespace {

class Objects : public KeyslotTest {
protected:
    void Prepare() override {
        id256 = MakeContainer("k256", PROV_GOST_2001_DH, "1111");
        id512 = MakeContainer("k512", PROV_GOST_2012_512, "2222");
    }
    CK_SESSION_HANDLE OpenOn(const char* label, const char* pin = nullptr) {
        const long slot = SlotOf(label);
        EXPECT_GE(slot, 0) << label;
        const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(slot));
        if (pin != nullptr) {
            EXPECT_EQ(Login(s, pin), CKR_OK);
        }
        return s;
    }
    std::string id256, id512;
};

template <class T>
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, T& value) {
    return CK_ATTRIBUTE{type, &value, sizeof value};
}

}  // namespace

TEST_F(Objects, HandlesCarryTheIndexAndASequence) {
    const CK_SESSION_HANDLE s = OpenOn("k256");
    const auto pub = FindClass(s, CKO_PUBLIC_KEY);
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub[0] & 0xFFF, 0u);
    ASSERT_EQ(Login(s, "1111"), CKR_OK);
    const auto priv = FindClass(s, CKO_PRIVATE_KEY, id256);
    ASSERT_EQ(priv.size(), 1u);
    EXPECT_EQ(priv[0] & 0xFFF, 1u);
    EXPECT_GT(priv[0] >> 12, pub[0] >> 12);
    // The freed index is taken again with a new sequence; the old handle fails.
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    ASSERT_EQ(Login(s, "1111"), CKR_OK);
    const auto again = FindClass(s, CKO_PRIVATE_KEY);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0] & 0xFFF, 1u);
    EXPECT_NE(again[0], priv[0]);
    CK_RV rv;
    Attr(s, priv[0], CKA_CLASS, &rv);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
}

TEST_F(Objects, SearchTemplates) {
    const CK_SESSION_HANDLE s = OpenOn("k256");
    EXPECT_EQ(Find(s, {}).size(), 1u);  // the public key; no certificate
    EXPECT_TRUE(FindClass(s, CKO_PRIVATE_KEY, id256).empty());
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE, pubClass = CKO_PUBLIC_KEY;
    char subject[] = "x";
    EXPECT_TRUE(Find(s, {A(CKA_CLASS, cert), {CKA_SUBJECT, subject, 1}}).empty());
    CK_KEY_TYPE rsa = CKK_RSA, gost = CKK_GOSTR3410;
    EXPECT_TRUE(Find(s, {A(CKA_CLASS, pubClass), A(CKA_KEY_TYPE, rsa)}).empty());
    EXPECT_EQ(Find(s, {A(CKA_CLASS, pubClass), A(CKA_KEY_TYPE, gost)}).size(), 1u);
    // A template without a class finds nothing; a wrong identifier neither.
    EXPECT_TRUE(Find(s, {A(CKA_KEY_TYPE, gost)}).empty());
    EXPECT_TRUE(FindClass(s, CKO_PUBLIC_KEY, "no such id").empty());
    EXPECT_EQ(FindClass(s, CKO_PUBLIC_KEY, id256).size(), 1u);
    ASSERT_EQ(Login(s, "1111"), CKR_OK);
    EXPECT_EQ(FindClass(s, CKO_PRIVATE_KEY, id256).size(), 1u);
    // Two calls with room for one give the matches one after the other.
    ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE h1 = 0, h2 = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_FindObjects(s, &h1, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(f->C_FindObjects(s, &h2, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(f->C_FindObjects(s, &h2, 0, &n), CKR_ARGUMENTS_BAD);
    // A new search without the final one starts over.
    ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    ASSERT_EQ(f->C_FindObjects(s, &h2, 1, &n), CKR_OK);
    EXPECT_EQ(h2, h1);
    ASSERT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s, &h2, 1, &n), CKR_ARGUMENTS_BAD);
}

TEST_F(Objects, PublicValueFindsItsKeyOnly) {
    const CK_SESSION_HANDLE s = OpenOn("k256"), s512 = OpenOn("k512");
    const auto pub = FindClass(s, CKO_PUBLIC_KEY);
    ASSERT_EQ(pub.size(), 1u);
    const Bytes value = Attr(s, pub[0], CKA_VALUE);
    ASSERT_EQ(value.size(), 64u);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    std::vector<CK_ATTRIBUTE> byValue{A(CKA_CLASS, pubClass), {CKA_VALUE, const_cast<char*>(value.data()), 64}};
    EXPECT_EQ(Find(s, byValue), pub);
    EXPECT_TRUE(Find(s512, byValue).empty());
    Bytes other = value;
    other[5] ^= 1;
    byValue[1].pValue = &other[0];
    EXPECT_TRUE(Find(s, byValue).empty());
    const auto pub512 = FindClass(s512, CKO_PUBLIC_KEY);
    ASSERT_EQ(pub512.size(), 1u);
    EXPECT_EQ(Attr(s512, pub512[0], CKA_VALUE).size(), 128u);
}

TEST_F(Objects, AttributesOfTheKeys) {
    const CK_SESSION_HANDLE s = OpenOn("k512", "2222");
    const auto pub = FindClass(s, CKO_PUBLIC_KEY), priv = FindClass(s, CKO_PRIVATE_KEY);
    ASSERT_EQ(pub.size(), 1u);
    ASSERT_EQ(priv.size(), 1u);
    // A buffer too small, or none.
    char small[10];
    CK_ATTRIBUTE v{CKA_VALUE, small, sizeof small};
    EXPECT_EQ(f->C_GetAttributeValue(s, pub[0], &v, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(v.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    v = {CKA_VALUE, nullptr, 0};
    ASSERT_EQ(f->C_GetAttributeValue(s, pub[0], &v, 1), CKR_OK);
    EXPECT_EQ(v.ulValueLen, 128u);
    CK_RV rv;
    Attr(s, priv[0], CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(Attr(s, pub[0], CKA_ID), id512);
    EXPECT_EQ(Attr(s, priv[0], CKA_ID), id512);
    EXPECT_EQ(csptest::ToHex(Attr(s, pub[0], CKA_GOSTR3410_PARAMS)), "06092a8503070102010201");
    EXPECT_EQ(csptest::ToHex(Attr(s, pub[0], CKA_GOSTR3411_PARAMS)), "06082a85030701010203");
    const Bytes cls = Attr(s, priv[0], CKA_CLASS), type = Attr(s, priv[0], CKA_KEY_TYPE);
    ASSERT_EQ(cls.size(), sizeof(CK_OBJECT_CLASS));
    EXPECT_EQ(*reinterpret_cast<const CK_OBJECT_CLASS*>(cls.data()), CKO_PRIVATE_KEY);
    EXPECT_EQ(*reinterpret_cast<const CK_KEY_TYPE*>(type.data()), CKK_GOSTR3410);
    EXPECT_EQ(Attr(s, pub[0], CKA_PRIVATE), Bytes(1, '\0'));
    EXPECT_EQ(Attr(s, priv[0], CKA_PRIVATE), Bytes(1, '\1'));
    Attr(s, pub[0], CKA_LABEL, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
    const CK_SESSION_HANDLE s256 = OpenOn("k256");
    const auto pub256 = FindClass(s256, CKO_PUBLIC_KEY);
    EXPECT_EQ(csptest::ToHex(Attr(s256, pub256[0], CKA_GOSTR3410_PARAMS)), "06072a850302022400");
    EXPECT_EQ(csptest::ToHex(Attr(s256, pub256[0], CKA_GOSTR3411_PARAMS)), "06072a850302021e01");
}

TEST_F(Objects, TemplateOrderDecidesWhatIsFilled) {
    const CK_SESSION_HANDLE s = OpenOn("k256");
    const auto pub = FindClass(s, CKO_PUBLIC_KEY);
    CK_OBJECT_CLASS cls = 99;
    char subject[4] = "abc";
    CK_ATTRIBUTE t[2] = {{CKA_SUBJECT, subject, 3}, {CKA_CLASS, &cls, sizeof cls}};
    ASSERT_EQ(f->C_GetAttributeValue(s, pub[0], t, 2), CKR_OK);
    EXPECT_STREQ(subject, "abc");
    EXPECT_EQ(t[0].ulValueLen, 3u);
    EXPECT_EQ(cls, CKO_PUBLIC_KEY);
    cls = 99;
    CK_BBOOL trusted = 7;
    CK_ATTRIBUTE u[2] = {{CKA_TRUSTED, &trusted, 1}, {CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ(f->C_GetAttributeValue(s, pub[0], u, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(u[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(cls, 99u);
}

TEST_F(Objects, EndOfTheKeysUseAsACalendarRecord) {
    const CK_SESSION_HANDLE s = OpenOn("k256");
    const auto pub = FindClass(s, CKO_PUBLIC_KEY);
    CK_ATTRIBUTE a{0x80000003, nullptr, 0};
    ASSERT_EQ(f->C_GetAttributeValue(s, pub[0], &a, 1), CKR_OK);
    EXPECT_EQ(a.ulValueLen, 44u);
    uint32_t words[11];
    a = {0x80000003, words, 43};
    EXPECT_EQ(f->C_GetAttributeValue(s, pub[0], &a, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    a = {0x80000003, words, sizeof words};
    ASSERT_EQ(f->C_GetAttributeValue(s, pub[0], &a, 1), CKR_OK);
    // About fifteen months from now: second, minute, hour, day, month - 1, year - 1900 ...
    const time_t later = time(nullptr) + 457 * 24 * 3600;
    struct tm expect;
    gmtime_r(&later, &expect);
    EXPECT_EQ(int(words[5]), expect.tm_year);
    EXPECT_EQ(int(words[4]), expect.tm_mon);
    EXPECT_LE(words[3], 31u);
    EXPECT_LE(words[6], 6u);
    EXPECT_EQ(words[7] | words[8] | words[9] | words[10], 0u);
}

TEST_F(Objects, CertificatesOfContainers) {
    CSP_REQUIRE_GOST_ENGINE();
    // A certificate put into the container before the module starts.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    const Bytes der = CertificateFor(RawPublicOf(id256));
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(PutCertificate(id256, der, "1111"));
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = OpenOn("k256");
    const auto certs = FindClass(s, CKO_CERTIFICATE, id256);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Attr(s, certs[0], CKA_VALUE), der);
    const Bytes category = Attr(s, certs[0], CKA_CERTIFICATE_CATEGORY);
    ASSERT_EQ(category.size(), sizeof(CK_ULONG));
    EXPECT_EQ(*reinterpret_cast<const CK_ULONG*>(category.data()), 1u);
    CK_RV rv;
    const auto pub = FindClass(s, CKO_PUBLIC_KEY);
    Attr(s, pub[0], CKA_CERTIFICATE_CATEGORY, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(Find(s, {}).size(), 2u);
}

TEST_F(Objects, NewKeysOnTheKeyGenerationTokenAreHidden) {
    const CK_SESSION_HANDLE s = OpenOn("HDIMAGE keygen");
    const size_t before = Find(s, {}).size();
    CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    static const uint8_t hash94[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
    char id[] = "new pair";
    CK_ATTRIBUTE pubT[] = {{CKA_GOSTR3411_PARAMS, const_cast<uint8_t*>(hash94), sizeof hash94}, {CKA_ID, id, 8}};
    CK_ATTRIBUTE privT[] = {{CKA_ID, id, 8}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, pubT, 2, privT, 1, &pub, &priv), CKR_OK);
    EXPECT_EQ(Find(s, {}).size(), before);
    EXPECT_EQ(FindClass(s, CKO_PUBLIC_KEY, "new pair"), std::vector<CK_OBJECT_HANDLE>{pub});
    EXPECT_EQ(FindClass(s, CKO_PRIVATE_KEY, "new pair"), std::vector<CK_OBJECT_HANDLE>{priv});
    // The next scan shows the container as a token of its own.
    Rescan();
    EXPECT_EQ(Slots().size(), 4u);
}
