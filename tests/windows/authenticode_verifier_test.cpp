// The Authenticode verifier: the exact trust-provider and CryptoAPI calls it makes (through a
// recording table), each failing step of reading the publisher, and real verdicts on an
// unsigned, a signed and a tampered file.
#include "platform/windows/authenticode_verifier.hpp"

#include <gtest/gtest.h>
#include <softpub.h>

#include <cstring>
#include <string>

#include "../support/under_wine.hpp"
#include "signed_fixture.hpp"
#include "windows_temp_dir.hpp"

namespace hm {
namespace {

// What the recording table saw and what it answers; one test at a time uses it.
struct Script {
  // answers
  LONG trust_result = 0;
  // When false, the query fails before writing any of its outputs.
  bool query_ok = true;
  bool size_call_ok = true;
  // Size the first parameter call reports for the signer record; the read call then expects a
  // buffer at least this large.
  DWORD signer_size = 200;
  bool read_ok = true;
  // Size written back after the read; setting it below sizeof CMSG_SIGNER_INFO hands the verifier
  // a short record.
  DWORD read_size = 200;
  bool certificate_found = true;
  std::wstring name = L"Contoso Ltd";
  DWORD name_length_override = 0;  // when set, the length the first name call reports
  // what was seen
  GUID action{};
  HWND window = nullptr;
  // A byte copy of the trust data the verifier passed, taken over TrustData's full size so the
  // signature-settings pointer after the WINTRUST_DATA is captured too.
  TrustData trust{};
  WINTRUST_FILE_INFO file_info{};
  // Copied out during the call because the path buffer belongs to the verifier.
  std::wstring trust_path;
  DWORD query_object_type = 0, query_content = 0, query_format = 0, query_flags = 0;
  std::wstring query_path;
  // Whether each optional output pointer was passed; the verifier is expected to ask for encoding,
  // store and message but not context.
  bool asked_encoding = false, asked_content = false, asked_format = false, asked_store = false, asked_message = false,
       asked_context = false;
  int get_param_calls = 0;
  // 99 is a start value the verifier is not expected to pass, so reading 0 after a test shows the
  // call really set the field.
  DWORD param_type = 0, param_index = 99;
  DWORD find_encoding = 0, find_flags = 99, find_type = 0;
  CERT_INFO find_wanted{};
  // True when the find starts a fresh search rather than continuing from an earlier certificate.
  bool find_previous_null = false;
  int name_calls = 0;
  DWORD name_type = 0, name_flags = 99;
  // Release counts, compared against how far each case got before it failed.
  int certificates_freed = 0, messages_closed = 0, stores_closed = 0;
  DWORD close_store_flags = 99;
  // a signer record whose issuer and serial number the find must be given
  alignas(std::max_align_t) unsigned char signer[256]{};
};
// Global because the WINAPI functions in the table take no user context; every test starts from a
// fresh Script.
Script script;

// Handles the query hands out; the other recorders expect exactly these back, which checks that
// each handle reaches the right call.
const HCERTSTORE FAKE_STORE = reinterpret_cast<HCERTSTORE>(0x5101);
const HCRYPTMSG FAKE_MESSAGE = reinterpret_cast<HCRYPTMSG>(0x3e55);
// The find returns this certificate's address; the name and free recorders check that they get the
// same address back.
CERT_CONTEXT fake_certificate{};
// The find's CERT_INFO is checked to point at these very arrays, so the verifier passes the
// signer's issuer and serial through without copying them.
BYTE issuer_bytes[] = {0x30, 0x01, 0x02};
BYTE serial_bytes[] = {0x07, 0x08};

// Records the window, action, trust data and file info the verifier passed, then answers with
// trust_result.
LONG WINAPI fake_verify_trust(HWND window, GUID* action, LPVOID data) {
  script.window = window;
  script.action = *action;
  std::memcpy(&script.trust, data, sizeof script.trust);
  // Follows the union's file pointer, so the verifier must have chosen a file subject.
  script.file_info = *script.trust.data.pFile;
  script.trust_path = script.file_info.pcwszFilePath;
  return script.trust_result;
}

// Records the query's arguments and which outputs were asked for; on success it fills only
// encoding, store and message.
BOOL WINAPI fake_query_object(DWORD type, const void* object, DWORD content, DWORD format, DWORD flags, DWORD* encoding,
                              DWORD* content_type, DWORD* format_type, HCERTSTORE* store, HCRYPTMSG* message,
                              const void** context) {
  script.query_object_type = type;
  script.query_path = static_cast<const wchar_t*>(object);
  script.query_content = content;
  script.query_format = format;
  script.query_flags = flags;
  script.asked_encoding = encoding != nullptr;
  script.asked_content = content_type != nullptr;
  script.asked_format = format_type != nullptr;
  script.asked_store = store != nullptr;
  script.asked_message = message != nullptr;
  script.asked_context = context != nullptr;
  // Fails before handing out any handle, so the case table expects nothing closed on this path.
  if (!script.query_ok) return FALSE;
  *encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  *store = FAKE_STORE;
  *message = FAKE_MESSAGE;
  return TRUE;
}

// Two-call pattern: a null buffer asks for the size, and a second call with a buffer reads the
// record.
BOOL WINAPI fake_get_param(HCRYPTMSG message, DWORD type, DWORD index, void* data, DWORD* size) {
  EXPECT_EQ(message, FAKE_MESSAGE);
  ++script.get_param_calls;
  script.param_type = type;
  script.param_index = index;
  if (data == nullptr) {
    *size = script.size_call_ok ? script.signer_size : 0;
    return script.size_call_ok;
  }
  if (!script.read_ok) return FALSE;
  // The verifier must allocate at least the size it was told.
  EXPECT_GE(*size, script.signer_size);
  auto* signer = static_cast<CMSG_SIGNER_INFO*>(data);
  // Clears only what fits, and sets issuer and serial only when the buffer holds a whole
  // CMSG_SIGNER_INFO, so a short buffer is never overrun.
  std::memset(signer, 0, std::min<DWORD>(*size, sizeof *signer));
  if (*size >= sizeof *signer) {
    signer->Issuer = {sizeof issuer_bytes, issuer_bytes};
    signer->SerialNumber = {sizeof serial_bytes, serial_bytes};
  }
  *size = script.read_size;
  return TRUE;
}

PCCERT_CONTEXT WINAPI fake_find(HCERTSTORE store, DWORD encoding, DWORD flags, DWORD type, const void* para,
                                PCCERT_CONTEXT previous) {
  EXPECT_EQ(store, FAKE_STORE);
  script.find_encoding = encoding;
  script.find_flags = flags;
  script.find_type = type;
  // Copies the CERT_INFO the verifier built; only its issuer and serial are checked.
  script.find_wanted = *static_cast<const CERT_INFO*>(para);
  script.find_previous_null = previous == nullptr;
  return script.certificate_found ? &fake_certificate : nullptr;
}

// A null text buffer asks for the length in characters, terminator included; name_length_override
// replaces that reply.
DWORD WINAPI fake_name(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void*, LPWSTR text, DWORD length) {
  EXPECT_EQ(certificate, &fake_certificate);
  ++script.name_calls;
  script.name_type = type;
  script.name_flags = flags;
  const DWORD needed = static_cast<DWORD>(script.name.size() + 1);
  // For an empty name, needed is 1.
  if (text == nullptr) return script.name_length_override ? script.name_length_override : needed;
  EXPECT_GE(length, needed);
  // Copies the terminator as well, since needed counts it.
  std::wmemcpy(text, script.name.c_str(), needed);
  return needed;
}

BOOL WINAPI fake_free_certificate(PCCERT_CONTEXT certificate) {
  EXPECT_EQ(certificate, &fake_certificate);
  ++script.certificates_freed;
  return TRUE;
}
BOOL WINAPI fake_close_message(HCRYPTMSG message) {
  EXPECT_EQ(message, FAKE_MESSAGE);
  ++script.messages_closed;
  return TRUE;
}
BOOL WINAPI fake_close_store(HCERTSTORE store, DWORD flags) {
  EXPECT_EQ(store, FAKE_STORE);
  script.close_store_flags = flags;
  ++script.stores_closed;
  return TRUE;
}

// The table is initialized by position, so this order must match TrustApi's members.
const TrustApi RECORDING_API{&fake_verify_trust, &fake_query_object,     &fake_get_param,     &fake_find,
                             &fake_name,         &fake_free_certificate, &fake_close_message, &fake_close_store};

class RecordedTrustCalls : public ::testing::Test {
 protected:
  // The recording table reads the global script, so SetUp clears what an earlier test left.
  void SetUp() override { script = Script{}; }
  AuthenticodeVerifier verifier{RECORDING_API};
};

TEST_F(RecordedTrustCalls, VerifyTrustAsksForTheFileWithoutWindowsRevocationOrKeptState) {
  script.trust_result = static_cast<LONG>(0x800B0109);
  // The UTF-8 path, with a non-ASCII letter, must reach the trust call as the matching wide
  // string.
  EXPECT_EQ(verifier.verify_trust("C:\\Tools\\Zürich app.exe"), 0x800B0109u);
  const GUID generic_verify_v2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  EXPECT_TRUE(IsEqualGUID(script.action, generic_verify_v2));
  EXPECT_EQ(script.window, static_cast<HWND>(INVALID_HANDLE_VALUE));
  const WINTRUST_DATA& data = script.trust.data;
  // Every field is compared with a fixed value, so any change in what the verifier sets shows up
  // here.
  EXPECT_EQ(data.cbStruct, 88u);
  EXPECT_EQ(data.pPolicyCallbackData, nullptr);
  EXPECT_EQ(data.pSIPClientData, nullptr);
  EXPECT_EQ(data.dwUIChoice, 2u);
  EXPECT_EQ(data.fdwRevocationChecks, 0u);
  EXPECT_EQ(data.dwUnionChoice, 1u);
  EXPECT_EQ(data.dwStateAction, 0u);
  EXPECT_EQ(data.hWVTStateData, nullptr);
  EXPECT_EQ(data.pwszURLReference, nullptr);
  EXPECT_EQ(data.dwProvFlags, 0x1000u);
  EXPECT_EQ(data.dwUIContext, 0u);
  EXPECT_EQ(script.trust.signature_settings, nullptr);
  EXPECT_EQ(script.file_info.cbStruct, 32u);
  EXPECT_EQ(script.trust_path, L"C:\\Tools\\Z\u00fcrich app.exe");
  EXPECT_EQ(script.file_info.hFile, nullptr);
  EXPECT_EQ(script.file_info.pgKnownSubject, nullptr);
}

// Two parameter calls and two name calls confirm the size-then-read pattern for both, and each of
// the three handles is released exactly once.
TEST_F(RecordedTrustCalls, PublisherIsReadFromTheSignersCertificateAndEveryHandleIsReleased) {
  auto name = verifier.publisher_name("C:\\Tools\\app.exe");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, u"Contoso Ltd");

  EXPECT_EQ(script.query_object_type, static_cast<DWORD>(CERT_QUERY_OBJECT_FILE));
  EXPECT_EQ(script.query_path, L"C:\\Tools\\app.exe");
  EXPECT_EQ(script.query_content, 0x400u);
  EXPECT_EQ(script.query_format, 2u);
  EXPECT_EQ(script.query_flags, 0u);
  EXPECT_TRUE(script.asked_encoding && script.asked_store && script.asked_message);
  EXPECT_FALSE(script.asked_context);
  EXPECT_EQ(script.get_param_calls, 2);
  EXPECT_EQ(script.param_type, 6u);
  EXPECT_EQ(script.param_index, 0u);
  EXPECT_EQ(script.find_encoding, 0x10001u);
  EXPECT_EQ(script.find_flags, 0u);
  EXPECT_EQ(script.find_type, 0xB0000u);
  EXPECT_EQ(script.find_wanted.Issuer.pbData, issuer_bytes);
  EXPECT_EQ(script.find_wanted.Issuer.cbData, sizeof issuer_bytes);
  EXPECT_EQ(script.find_wanted.SerialNumber.pbData, serial_bytes);
  EXPECT_EQ(script.find_wanted.SerialNumber.cbData, sizeof serial_bytes);
  EXPECT_TRUE(script.find_previous_null);
  EXPECT_EQ(script.name_calls, 2);
  EXPECT_EQ(script.name_type, 4u);
  EXPECT_EQ(script.name_flags, 0u);
  EXPECT_EQ(script.certificates_freed, 1);
  EXPECT_EQ(script.messages_closed, 1);
  EXPECT_EQ(script.stores_closed, 1);
  EXPECT_EQ(script.close_store_flags, 0u);
}

// One failing step per row: what arrange changes, what publisher_name must return, and how many
// calls and releases follow.
struct PublisherCase {
  const char* what;
  void (*arrange)();
  std::expected<std::u16string, PublisherFailure> expected;
  // handles_closed is checked against both message and store, which the verifier gets and releases
  // together.
  int get_param_calls, name_calls, certificates_freed, handles_closed;
};

// Rows follow the order of the steps, so each later failure has made more calls. Once a
// certificate is found it is freed. An empty name or a reported length below 2 gives an empty
// string after one name call, while a real name takes two.
const PublisherCase PUBLISHER_CASES[] = {
    {"no embedded signature", [] { script.query_ok = false; }, std::unexpected(PublisherFailure::QueryObject), 0, 0, 0, 0},
    {"size call fails", [] { script.size_call_ok = false; }, std::unexpected(PublisherFailure::SignerInfoSizeZero), 1, 0,
     0, 1},
    {"size 0", [] { script.signer_size = 0; }, std::unexpected(PublisherFailure::SignerInfoSizeZero), 1, 0, 0, 1},
    {"read fails", [] { script.read_ok = false; }, std::unexpected(PublisherFailure::SignerInfoRead), 2, 0, 0, 1},
    {"record shorter than CMSG_SIGNER_INFO",
     [] {
       // 135 is below sizeof CMSG_SIGNER_INFO, so the read succeeds but the record is short.
       script.signer_size = 135;
       script.read_size = 135;
     },
     std::unexpected(PublisherFailure::SignerInfoShort), 2, 0, 0, 1},
    {"certificate not in the store", [] { script.certificate_found = false; },
     std::unexpected(PublisherFailure::CertificateNotFound), 2, 0, 0, 1},
    {"empty simple name", [] { script.name = L""; }, std::u16string(), 2, 1, 1, 1},
    {"length below 2", [] { script.name_length_override = 1; }, std::u16string(), 2, 1, 1, 1},
    {"non-ASCII name", [] { script.name = L"\u00c5ngstr\u00f6m AB"; }, std::u16string(u"\u00c5ngstr\u00f6m AB"), 2, 2, 1,
     1},
};

TEST_F(RecordedTrustCalls, EachFailingStepIsNamedAndWhatWasOpenedIsClosed) {
  for (const PublisherCase& c : PUBLISHER_CASES) {
    // SetUp runs once for the whole loop, so each row resets the script itself.
    script = Script{};
    c.arrange();
    EXPECT_EQ(verifier.publisher_name("C:\\a.exe"), c.expected) << c.what;
    EXPECT_EQ(script.get_param_calls, c.get_param_calls) << c.what;
    EXPECT_EQ(script.name_calls, c.name_calls) << c.what;
    EXPECT_EQ(script.certificates_freed, c.certificates_freed) << c.what;
    EXPECT_EQ(script.messages_closed, c.handles_closed) << c.what;
    EXPECT_EQ(script.stores_closed, c.handles_closed) << c.what;
  }
}

// The real trust provider on real files.
class RealTrustProvider : public ::testing::Test {
 protected:
  // Copies the path's UTF-8 code units into the std::string the verifier takes.
  static std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
  // Writes the signed fixture under name. With tampered set, one code byte at
  // SIGNED_FIXTURE_CODE_OFFSET is flipped, which breaks the digest and leaves the signature in
  // place.
  std::string signed_file(std::string_view name, bool tampered) const {
    std::string bytes(reinterpret_cast<const char*>(test::SIGNED_FIXTURE), sizeof test::SIGNED_FIXTURE);
    if (tampered) bytes[test::SIGNED_FIXTURE_CODE_OFFSET] ^= 0x5a;
    return utf8(dir.write(std::filesystem::path(std::u8string(name.begin(), name.end())), bytes));
  }
  test::WindowsTempDir dir;
  // Default-constructed, so it calls the real trust provider and CryptoAPI.
  AuthenticodeVerifier verifier;
};

TEST_F(RealTrustProvider, UnsignedFilesGiveTheProvidersNoSignatureCodes) {
  wchar_t self[MAX_PATH];
  // The running test executable serves as an unsigned program.
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::filesystem::path copy = dir.path() / L"\u00fcnsigned t\u00ebst.exe";
  ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE));
  EXPECT_EQ(verifier.verify_trust(utf8(copy)), trust_code::no_signature);
  EXPECT_EQ(verifier.publisher_name(utf8(copy)), std::unexpected(PublisherFailure::QueryObject));
  const auto text = utf8(dir.write("notes.txt", "not a program\n"));
  // A text file is not a form the provider can check, so it gets a different code from an unsigned
  // program.
  EXPECT_EQ(verifier.verify_trust(text), trust_code::subject_form_unknown);
}

TEST_F(RealTrustProvider, ATamperedFileFailsItsDigest) {
  constexpr std::uint32_t TRUST_E_BAD_DIGEST_CODE = 0x80096010;
  EXPECT_EQ(verifier.verify_trust(signed_file("tampered.exe", true)), TRUST_E_BAD_DIGEST_CODE);
}

TEST_F(RealTrustProvider, ThePublisherIsTheSigningCertificatesName) {
  // Reading the name does not depend on trusting the root.
  EXPECT_EQ(verifier.publisher_name(signed_file("signed \u00e9.exe", false)), std::u16string(u"Harrowmark Test Signer"));
}

TEST_F(RealTrustProvider, ASignatureFromAnUntrustedRootDoesNotVerify) {
  HM_SKIP_UNDER_WINE("WinVerifyTrust reports success for an untrusted root");
  // Only rules out ok and no_signature, since the exact code for an untrusted root is not pinned.
  const std::uint32_t verdict = verifier.verify_trust(signed_file("signed.exe", false));
  EXPECT_NE(verdict, trust_code::ok);
  EXPECT_NE(verdict, trust_code::no_signature);
}

}  // namespace
}  // namespace hm
