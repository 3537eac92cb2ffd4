/*
 * Implements one-dimensional SAFEARRAYs, with a hidden element type in front of the descriptor and
 * the elements in a separate block. That type decides how elements are copied and released:
 * strings are duplicated, interface pointers are reference-counted, variants use the variant
 * functions, and the rest are plain bytes. Element storage starts zeroed, so a partly filled array
 * can be destroyed. Locks are a simple count that blocks SafeArrayDestroy while above zero.
 */
#include <cstddef>
#include <cstring>
#include <new>

#include "com/oleauto.h"

namespace {

// The element type is kept in front of the descriptor, which is what callers see.
struct ArrayBlock {
  VARTYPE vt;
  SAFEARRAY sa;
};

// Steps back from the descriptor to its block. This holds only for descriptors made by
// SafeArrayCreate; a SAFEARRAY built elsewhere has no type in front of it.
ArrayBlock *BlockOf(SAFEARRAY *psa) {
  return reinterpret_cast<ArrayBlock *>(reinterpret_cast<char *>(psa) - offsetof(ArrayBlock, sa));
}

// Size in bytes of one element; 0 marks a type that SafeArrayCreate refuses. A new type that owns
// resources also needs handling in ClearElements, CopyElement and SafeArrayPutElement.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void *);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

USHORT FeaturesOf(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) f |= FADF_UNKNOWN;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

void *ElementPtr(SAFEARRAY *psa, ULONG i) {
  return static_cast<char *>(psa->pvData) + size_t(i) * psa->cbElements;
}

// Index of the element at indices[0], or false outside the bounds.
bool Offset(SAFEARRAY *psa, const LONG *indices, ULONG *out) {
  if (!indices) return false;
  // The subtraction is done in 64 bits so that bounds and indexes far apart do not overflow. With
  // lower bound 1 and 3 elements, index 3 gives offset 2 and index 4 is refused.
  int64_t rel = int64_t(indices[0]) - int64_t(psa->rgsabound[0].lLbound);
  if (rel < 0 || rel >= int64_t(psa->rgsabound[0].cElements)) return false;
  *out = ULONG(rel);
  return true;
}

// Releases what each element owns and leaves strings and interface pointers null. Plain types need
// no work.
void ClearElements(SAFEARRAY *psa, VARTYPE vt) {
  ULONG n = psa->rgsabound[0].cElements;
  for (ULONG i = 0; i < n; ++i) {
    void *e = ElementPtr(psa, i);
    if (vt == VT_BSTR) {
      BSTR *b = static_cast<BSTR *>(e);
      SysFreeString(*b);
      *b = nullptr;
    } else if (vt == VT_VARIANT) {
      VariantClear(static_cast<VARIANT *>(e));
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      IUnknown **p = static_cast<IUnknown **>(e);
      if (*p) (*p)->Release();
      *p = nullptr;
    }
  }
}

// Copies one element of type vt from src to dst (dst holds nothing that needs freeing).
HRESULT CopyElement(VARTYPE vt, void *dst, const void *src, ULONG size) {
  if (vt == VT_BSTR) {
    BSTR s = *static_cast<BSTR const *>(src);
    BSTR d = nullptr;
    if (s) {
      // Copying by byte length preserves embedded NULs and odd lengths, and a null string stays
      // null.
      d = SysAllocStringByteLen(reinterpret_cast<const char *>(s), SysStringByteLen(s));
      if (!d) return E_OUTOFMEMORY;
    }
    *static_cast<BSTR *>(dst) = d;
    return S_OK;
  }
  if (vt == VT_VARIANT) {
    VARIANT *d = static_cast<VARIANT *>(dst);
    // VariantCopy clears its destination first, so dst must be a valid empty variant;
    // SafeArrayGetElement may pass uninitialised caller memory.
    VariantInit(d);
    return VariantCopy(d, static_cast<const VARIANT *>(src));
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown *p = *static_cast<IUnknown *const *>(src);
    // The copy holds its own reference, which its owner must release.
    if (p) p->AddRef();
    *static_cast<IUnknown **>(dst) = p;
    return S_OK;
  }
  std::memcpy(dst, src, size);
  return S_OK;
}

}  // namespace

SAFEARRAY *SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND *bounds) {
  if (cDims != 1 || !bounds) return nullptr;
  ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  ULONG n = bounds[0].cElements;
  // Limits the data to 2^31 bytes, or 268435456 elements of 8 bytes. The product is formed in 64
  // bits so that it cannot wrap before the comparison.
  if (uint64_t(n) * size > (uint64_t(1) << 31)) return nullptr;
  void *mem = CoTaskMemAlloc(sizeof(ArrayBlock));
  if (!mem) return nullptr;
  ArrayBlock *block = new (mem) ArrayBlock{};
  block->vt = vt;
  SAFEARRAY *psa = &block->sa;
  psa->cDims = 1;
  psa->fFeatures = FeaturesOf(vt);
  psa->cbElements = size;
  psa->cLocks = 0;
  psa->rgsabound[0] = bounds[0];
  psa->pvData = CoTaskMemAlloc(size_t(n) * size);
  if (!psa->pvData) {
    // The descriptor block is already allocated, so it has to be given back when the data
    // allocation fails.
    CoTaskMemFree(mem);
    return nullptr;
  }
  std::memset(psa->pvData, 0, size_t(n) * size);  // VT_EMPTY is 0, so variants start empty
  return psa;
}

SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  // SAFEARRAYBOUND takes the count first and the lower bound second, the reverse of this
  // function's parameters.
  SAFEARRAYBOUND b{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &b);
}

// Destroying null succeeds, and a locked array is left untouched. The elements are cleared while
// the data and the type in the block still exist; the block goes last.
HRESULT SafeArrayDestroy(SAFEARRAY *psa) {
  if (!psa) return S_OK;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  ClearElements(psa, BlockOf(psa)->vt);
  CoTaskMemFree(psa->pvData);
  CoTaskMemFree(BlockOf(psa));
  return S_OK;
}

// Makes a deep copy with the same type and bounds but no locks. A null source succeeds with a null
// result.
HRESULT SafeArrayCopy(SAFEARRAY *psa, SAFEARRAY **out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  VARTYPE vt = BlockOf(psa)->vt;
  SAFEARRAY *copy = SafeArrayCreate(vt, 1, psa->rgsabound);
  if (!copy) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    HRESULT hr = CopyElement(vt, ElementPtr(copy, i), ElementPtr(psa, i), psa->cbElements);
    if (FAILED(hr)) {
      // Elements not yet copied are still zero, so the normal destroy releases just those that
      // were.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY *psa) {
  if (!psa) return E_INVALIDARG;
  // Refuses to go past the largest 16-bit count; wrapping to 0 would make a locked array look
  // unlocked.
  if (psa->cLocks == 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY *psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

// Hands out the element storage itself, not a copy. Each success takes a lock that must be given
// back with SafeArrayUnaccessData, or the array cannot be destroyed.
HRESULT SafeArrayAccessData(SAFEARRAY *psa, void **data) {
  if (!psa || !data) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  *data = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY *psa) { return SafeArrayUnlock(psa); }

// Gives the caller an independent copy to release. Whatever pv held before is overwritten without
// being freed.
HRESULT SafeArrayGetElement(SAFEARRAY *psa, const LONG *indices, void *pv) {
  if (!psa || !pv) return E_INVALIDARG;
  ULONG i;
  if (!Offset(psa, indices, &i)) return DISP_E_BADINDEX;
  return CopyElement(BlockOf(psa)->vt, pv, ElementPtr(psa, i), psa->cbElements);
}

// Stores a copy of the value and releases the old element; the caller keeps ownership of what it
// passed. Null is a valid value for strings and interface pointers, but an error for other types.
HRESULT SafeArrayPutElement(SAFEARRAY *psa, const LONG *indices, void *pv) {
  if (!psa) return E_INVALIDARG;
  ULONG i;
  if (!Offset(psa, indices, &i)) return DISP_E_BADINDEX;
  VARTYPE vt = BlockOf(psa)->vt;
  void *e = ElementPtr(psa, i);
  if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    // pv is the BSTR or interface pointer itself.
    if (vt == VT_BSTR) {
      BSTR s = static_cast<BSTR>(pv);
      BSTR d = nullptr;
      if (s) {
        // The duplicate is made before the old string is freed, so a failure keeps the old element
        // and an element can be stored onto itself.
        d = SysAllocStringByteLen(reinterpret_cast<const char *>(s), SysStringByteLen(s));
        if (!d) return E_OUTOFMEMORY;
      }
      SysFreeString(*static_cast<BSTR *>(e));
      *static_cast<BSTR *>(e) = d;
      return S_OK;
    }
    IUnknown *p = static_cast<IUnknown *>(pv);
    // The new reference is taken before the old one is dropped; if both are the same object, the
    // reverse order could destroy it.
    if (p) p->AddRef();
    IUnknown **slot = static_cast<IUnknown **>(e);
    if (*slot) (*slot)->Release();
    *slot = p;
    return S_OK;
  }
  if (!pv) return E_INVALIDARG;
  if (vt == VT_VARIANT)
    return VariantCopy(static_cast<VARIANT *>(e), static_cast<const VARIANT *>(pv));
  std::memcpy(e, pv, psa->cbElements);
  return S_OK;
}

// Dimensions are numbered from 1, so 1 is the one accepted value.
HRESULT SafeArrayGetLBound(SAFEARRAY *psa, UINT dim, LONG *lbound) {
  if (!psa || !lbound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *lbound = psa->rgsabound[0].lLbound;
  return S_OK;
}

// The upper bound is inclusive: lower bound 1 with 3 elements gives 3, and an empty array with
// lower bound 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY *psa, UINT dim, LONG *ubound) {
  if (!psa || !ubound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *ubound = LONG(int64_t(psa->rgsabound[0].lLbound) + int64_t(psa->rgsabound[0].cElements) - 1);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY *psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY *psa) { return psa ? psa->cbElements : 0; }

// Reads the type from the hidden block, as the descriptor's feature flags do not tell all types
// apart.
HRESULT SafeArrayGetVartype(SAFEARRAY *psa, VARTYPE *vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = BlockOf(psa)->vt;
  return S_OK;
}
