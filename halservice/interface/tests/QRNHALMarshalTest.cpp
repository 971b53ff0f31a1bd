// IQRNHAL across processes: the fake HAL server (started by activation as
// LocalServer32 with "-Embedding") echoes what the proxy and stub carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_hal.h"
#include "fvtest/temp_root.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/registry.h"

namespace {

// Each test gets its own fake server object. SetUp registers the proxy and stub, points the fake
// class's LocalServer32 key at the fake server binary, and creates the object out of process.
// Every call on m_hal therefore crosses the proxy, the wire and the stub.
class QRNHALMarshal : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    RegisterQRNHALInterface();
    std::wstring key = L"CLSID\\" + fvp::GuidToString(kFakeHalClsid) + L"\\LocalServer32";
    std::wstring command = fvp::WidePath(fvtest::BinDir() + "/qrnhal_fake_server");
    HKEY handle = nullptr;
    // The key is created under HKEY_CLASSES_ROOT, so COM activation finds the server command for
    // kFakeHalClsid there.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                              nullptr),
              ERROR_SUCCESS);
    // The size counts bytes and includes the terminating null. For example, a 10-character path is
    // (10 + 1) * 2 = 22 bytes.
    ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                             static_cast<DWORD>((command.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
    // CLSCTX_LOCAL_SERVER keeps the object in the server's process, so it cannot be loaded in
    // process and skip the marshalling.
    ASSERT_EQ(CoCreateInstance(kFakeHalClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                               reinterpret_cast<void**>(&m_hal.p)),
              S_OK);
  }
  void TearDown() override {
    // The proxy is released while COM is still initialized on this thread; releasing it after
    // CoUninitialize would touch a torn-down runtime.
    m_hal.Release();
    CoUninitialize();
  }

  CComPtr<IQRNHAL> m_hal;
};

// Builds a one-dimensional VT_UI1 array with the given lower bound. The copy is skipped for an
// empty vector, and the returned CComVariant owns the array.
CComVariant Bytes(const std::vector<BYTE>& bytes, LONG lowerBound = 0) {
  CComVariant value;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, lowerBound, static_cast<ULONG>(bytes.size()));
  if (!bytes.empty()) std::memcpy(array->pvData, bytes.data(), bytes.size());
  value.vt = VT_ARRAY | VT_UI1;
  value.parray = array;
  return value;
}

// Reads only the first bound's element count, so it suits only one-dimensional byte arrays whose
// parray is set.
std::vector<BYTE> BytesOf(const VARIANT& value) {
  const BYTE* data = static_cast<const BYTE*>(value.parray->pvData);
  return {data, data + value.parray->rgsabound[0].cElements};
}

TEST_F(QRNHALMarshal, LockAndUnlockCarryStatusAndResultUnchanged) {
  // The fake returns dwTimeout as its HRESULT, so each value checks that success codes and
  // failures both come back unchanged. The status must equal the PID, 4242.
  for (HRESULT result : {S_OK, QRNHAL_S_LLD_FAILED, QRNHAL_S_SCANNER_BUSY, E_FAIL, E_INVALIDARG}) {
    LONG status = 0;
    EXPECT_EQ(m_hal->LockScanner(4242, &status, static_cast<DWORD>(result)), result);
    EXPECT_EQ(status, 4242);
  }
  LONG status = 0;
  EXPECT_EQ(m_hal->UnlockScanner(&status), S_OK);
  EXPECT_EQ(status, 7);
  // A null status pointer reaches the object as null; it answers for it.
  EXPECT_EQ(m_hal->LockScanner(1, nullptr, 0), E_POINTER);
  EXPECT_EQ(m_hal->UnlockScanner(nullptr), E_POINTER);
}

// Null text must come back null, and empty text must come back non-null with length 0. Text with
// an embedded null keeps every unit after the null, because the comparison uses SysStringLen.
TEST_F(QRNHALMarshal, ControlTextKeepsNullApartFromEmpty) {
  struct Case {
    const wchar_t* text;
    UINT length;
  } cases[] = {{nullptr, 0}, {L"", 0}, {L"<Settings a=\"\x00e9\x4e2d\"/>", 18}, {L"a\0b", 3}};
  for (const Case& c : cases) {
    // SysAllocStringLen takes the explicit length, so for "a\0b" all 3 units are kept.
    BSTR in = c.text ? SysAllocStringLen(c.text, c.length) : nullptr;
    BSTR out = nullptr;
    CComVariant bufIn, bufOut;
    EXPECT_EQ(m_hal->Control(QRNHAL_MAKE_CC(QRNHAL_CC_SET_CURRENT), in, &out, &bufIn, &bufOut), S_OK);
    if (!c.text) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr) << "an empty string came back null";
      EXPECT_EQ(std::wstring(out, SysStringLen(out)), std::wstring(c.text, c.length));
    }
    SysFreeString(in);
    SysFreeString(out);
  }
}

// The control word carries the expected HRESULT in its value part, and the fake returns that part.
// Each scalar type and each byte array must come back unchanged.
TEST_F(QRNHALMarshal, ControlValuesAndSuccessCodesRoundTrip) {
  CComVariant i4(static_cast<LONG>(-5));
  CComVariant ui4;
  ui4.vt = VT_UI4;
  ui4.ulVal = 0xFFFFFFFEu;
  CComVariant i8;
  i8.vt = VT_I8;
  i8.llVal = 0x0102030405060708LL;
  std::vector<BYTE> payload(70000);
  // Byte i holds i * 7 mod 256; for example, byte 40 holds 24.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<BYTE>(i * 7);
  const VARIANT* values[] = {&i4, &ui4, &i8};
  for (HRESULT result : {S_OK, QRNHAL_S_LLD_FAILED, QRNHAL_S_SCANNER_BUSY}) {
    const LONG cc = QRNHAL_MAKE_CC(QRNHAL_CC_CONTROL, static_cast<DWORD>(result));
    for (const VARIANT* value : values) {
      CComVariant in(*value), out;
      BSTR xml = nullptr;
      EXPECT_EQ(m_hal->Control(cc, nullptr, &xml, &in, &out), result);
      EXPECT_EQ(out.vt, value->vt);
      // For 4-byte types only the low 32 bits are compared, because the rest of llVal is not part
      // of the value. For example, VT_I4 -5 compares as 0xFFFFFFFB on both sides.
      EXPECT_EQ(out.llVal & (value->vt == VT_I8 ? ~0LL : 0xFFFFFFFFLL),
                value->llVal & (value->vt == VT_I8 ? ~0LL : 0xFFFFFFFFLL));
    }
    // The empty vector makes a zero-element array; it must still come back as a VT_UI1 array, not
    // as VT_EMPTY.
    for (const auto& bytes : {std::vector<BYTE>{}, payload}) {
      CComVariant in = Bytes(bytes), out;
      BSTR xml = nullptr;
      EXPECT_EQ(m_hal->Control(cc, nullptr, &xml, &in, &out), result);
      ASSERT_EQ(out.vt, VT_ARRAY | VT_UI1);
      EXPECT_EQ(out.parray->cDims, 1);
      EXPECT_EQ(out.parray->cbElements, 1u);
      EXPECT_EQ(out.parray->rgsabound[0].lLbound, 0);
      EXPECT_EQ(BytesOf(out), bytes);
    }
  }
}

TEST_F(QRNHALMarshal, ByteArraysReachTheObjectWithTheirShape) {
  // A two-dimensional array travels as it is, so the object's own check of
  // the shape is the one that answers.
  SAFEARRAYBOUND bounds[] = {{2, 0}, {3, 1}};
  CComVariant in, out;
  in.vt = VT_ARRAY | VT_UI1;
  // SAFEARRAY stores its bounds in reverse of the order given to SafeArrayCreate, so rgsabound[0]
  // below is {3, 1}.
  in.parray = SafeArrayCreate(VT_UI1, 2, bounds);
  BSTR xml = nullptr;
  EXPECT_EQ(m_hal->Control(QRNHAL_CC_PASS_THROUGH, nullptr, &xml, &in, &out), S_OK);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(out.parray->cDims, 2);
  EXPECT_EQ(out.parray->rgsabound[0].cElements, 3u);
  EXPECT_EQ(out.parray->rgsabound[0].lLbound, 1);
  EXPECT_EQ(out.parray->rgsabound[1].cElements, 2u);
  EXPECT_EQ(out.parray->fFeatures & FADF_HAVEVARTYPE, FADF_HAVEVARTYPE);
}

TEST_F(QRNHALMarshal, ControlOutValueIsInAndOut) {
  // The caller's type selects the form of a 4-byte answer, and comes back.
  for (VARTYPE type : {VT_I4, VT_UI4}) {
    CComVariant in, out;
    out.vt = type;
    // The fake writes only ulVal and leaves vt alone. For VT_I4 the same bits, 0x80000001, must
    // therefore come back under the caller's type.
    out.ulVal = 0;
    BSTR xml = nullptr;
    EXPECT_EQ(m_hal->Control(QRNHAL_CC_STATUS, nullptr, &xml, &in, &out), S_OK);
    EXPECT_EQ(out.vt, type);
    EXPECT_EQ(out.ulVal, 0x80000001u);
  }
  // A code the object passes over leaves the value as it went; an old byte
  // array in it is replaced (not leaked) when an answer comes.
  CComVariant in(static_cast<LONG>(9)), out = Bytes({1, 2, 3}, 5);
  BSTR xml = nullptr;
  // The fake returns without touching its outputs, and the stub sends back the value it received.
  // So the array keeps its lower bound 5, and xml stays null.
  EXPECT_EQ(m_hal->Control(QRNHAL_MAKE_CC(36), nullptr, &xml, &in, &out), S_OK);
  EXPECT_EQ(xml, nullptr);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(out.parray->rgsabound[0].lLbound, 5);
  EXPECT_EQ(BytesOf(out), (std::vector<BYTE>{1, 2, 3}));
  // The proxy's Detach clears the old byte array before storing the new VT_I4 value of 9.
  EXPECT_EQ(m_hal->Control(QRNHAL_CC_CONTROL, nullptr, &xml, &in, &out), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 9);
}

// The proxy sends a false presence flag for each null pointer. The stub then passes null, so it is
// the fake's own check that answers E_POINTER.
TEST_F(QRNHALMarshal, ControlNullOutPointersReachTheObject) {
  CComVariant in, out;
  BSTR xml = nullptr;
  EXPECT_EQ(m_hal->Control(QRNHAL_CC_RESERVED_1, nullptr, nullptr, &in, &out), E_POINTER);
  EXPECT_EQ(m_hal->Control(QRNHAL_CC_RESERVED_1, nullptr, &xml, nullptr, &out), E_POINTER);
  EXPECT_EQ(m_hal->Control(QRNHAL_CC_RESERVED_1, nullptr, &xml, &in, nullptr), E_POINTER);
}

TEST_F(QRNHALMarshal, ControlRefusesValuesThatCannotTravel) {
  CComVariant good(static_cast<LONG>(1)), bad;
  bad.vt = VT_ARRAY | VT_I4;
  bad.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  BSTR xml = nullptr;
  // Both calls fail inside the proxy's PutVariant, before anything is sent. A value passed as
  // pvBufOut is sent too, because it goes both in and out.
  EXPECT_EQ(m_hal->Control(QRNHAL_CC_CONTROL, nullptr, &xml, &bad, &good), DISP_E_BADVARTYPE);
  EXPECT_EQ(m_hal->Control(QRNHAL_CC_CONTROL, nullptr, &xml, &good, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(bad.vt, VT_ARRAY | VT_I4);  // nothing was sent, nothing changed
  EXPECT_EQ(xml, nullptr);
  // An answer the wire cannot carry is reported, not passed off as success.
  CComVariant out(static_cast<LONG>(3));
  // The fake answers with a VT_BOOL, which the stub cannot write. The stub sends an empty value
  // and DISP_E_BADVARTYPE, and the proxy still stores that empty value.
  EXPECT_EQ(m_hal->Control(QRNHAL_CC_WRITE_TO_LCD, nullptr, &xml, &good, &out), DISP_E_BADVARTYPE);
  EXPECT_EQ(out.vt, VT_EMPTY);
  SysFreeString(xml);
}

// Read has no outputs, so what the fake recorded is fetched with QRNHAL_CC_POLL_BUTTONS. A null
// BSTR appears as "(null)", and an empty one appears as nothing.
TEST_F(QRNHALMarshal, ReadCarriesItsArguments) {
  struct Case {
    const wchar_t* raster;
    const wchar_t* meta;
    LONG level;
    const wchar_t* seen;
  } cases[] = {
      {L"FvRasterBlocks.1.1", L"Meta", 3, L"FvRasterBlocks.1.1|Meta|3"},
      {nullptr, L"None", 6, L"(null)|None|6"},
      {L"", nullptr, -1, L"|(null)|-1"},
  };
  for (const Case& c : cases) {
    // CComBSTR makes a null BSTR from nullptr and a non-null empty one from L"", so the two cases
    // stay apart on the wire.
    CComBSTR raster(c.raster), meta(c.meta);
    EXPECT_EQ(m_hal->Read(raster, meta, c.level), S_OK);
    CComVariant in, out;
    CComBSTR seen;
    EXPECT_EQ(m_hal->Control(QRNHAL_CC_POLL_BUTTONS, nullptr, &seen.m_str, &in, &out), S_OK);
    EXPECT_STREQ(seen.m_str, c.seen);
  }
}

}  // namespace
