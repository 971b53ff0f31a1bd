// The image pipeline's outside components as a source module meets them:
// the job (with the framework's module interface) and the payload, served
// in process by FvPipeline.so (created with CoCreateInstance, CLSCTX_ALL).
//
// Contract:
// - Job (CLSID_QRNPipelineJob): answers IQRNModuleFramework, which a module
//   asks whether the job should stop, and IQRNPipelineJob, through which its
//   host asks for the stop (from any thread; the request stays until Reset).
// - Payload (CLSID_QRNPayload): what a source module fills per request. It
//   answers IRasterBlockManager and IRasterBlockDescriptor as the raster-block
//   manager of the shared buffer components it holds (FvSharedBuffers.so)
//   does, and IQRNPayload, through which the host reads what the module
//   handed it: the metadata document of SetMetaData and the background data
//   of each side (copied during the call). Clear forgets both.
// - Null out pointers give E_POINTER; objects guard themselves.
#pragma once

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"
#include "platform/variant.h"

struct IQRNModuleFramework : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE IsStopRequested(VARIANT_BOOL* pbStop) = 0;

 protected:
  ~IQRNModuleFramework() = default;
};
FV_DECLARE_UUID(IQRNModuleFramework, "6C4D2E10-58A3-4F7B-9E21-3D5F8A7C0B01")

struct IQRNPipelineJob : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RequestStop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;

 protected:
  ~IQRNPipelineJob() = default;
};
FV_DECLARE_UUID(IQRNPipelineJob, "6C4D2E10-58A3-4F7B-9E21-3D5F8A7C0B02")

enum QRNPayloadSide : LONG { kPayloadFront = 0, kPayloadBack = 1 };

struct IQRNPayload : IUnknown {
  // The last document handed with SetMetaData (a new BSTR; null when none).
  virtual HRESULT STDMETHODCALLTYPE GetMetaData(BSTR* metadata) = 0;
  // The side's background data: a pointer into the payload's copy (valid
  // until the next change or Clear) and its size; null and 0 when none.
  virtual HRESULT STDMETHODCALLTYPE GetBackgroundData(LONG side, const BYTE** data, DWORD* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;

 protected:
  ~IQRNPayload() = default;
};
FV_DECLARE_UUID(IQRNPayload, "6C4D2E10-58A3-4F7B-9E21-3D5F8A7C0B03")

inline constexpr CLSID CLSID_QRNPipelineJob = fvp::GuidLiteral("{6C4D2E10-58A3-4F7B-9E21-3D5F8A7C0B10}");
inline constexpr CLSID CLSID_QRNPayload = fvp::GuidLiteral("{6C4D2E10-58A3-4F7B-9E21-3D5F8A7C0B11}");
