// A small class library of our own: the base object, its errors, lists and string lists,
// in the shape the engine's code expects of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vcl {

using String = std::u16string;

// Base of every engine class.
class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

template <class T>
void FreeAndNil(T*& obj) {
    T* o = obj;
    obj = nullptr;
    delete o;
}

// Raised errors of the class library.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};
class EListError : public Exception { using Exception::Exception; };
class EDivByZero : public Exception { using Exception::Exception; };
class EOutOfMemory : public Exception { using Exception::Exception; };
class EConvertError : public Exception { using Exception::Exception; };
class EStreamError : public Exception { using Exception::Exception; };
class EReadError : public EStreamError { using EStreamError::EStreamError; };
class EWriteError : public EStreamError { using EStreamError::EStreamError; };
class EFOpenError : public EStreamError { using EStreamError::EStreamError; };
class EFCreateError : public EStreamError { using EStreamError::EStreamError; };

// Copyable state: Assign asks the source to AssignTo this object.
class TPersistent : public TObject {
public:
    virtual void Assign(TPersistent* source);

protected:
    virtual void AssignTo(TPersistent* dest);
};

// An untyped pointer list.
class TList : public TObject {
public:
    int Count() const { return int(items_.size()); }
    void* Get(int index) const;
    void Put(int index, void* item);
    int Add(void* item);
    void Insert(int index, void* item);
    void Delete(int index);
    int IndexOf(const void* item) const;
    int Remove(const void* item);
    virtual void Clear() { items_.clear(); }
    void SetCapacity(int capacity) { items_.reserve(size_t(capacity < 0 ? 0 : capacity)); }
    void** List() { return items_.data(); }

private:
    std::vector<void*> items_;
};

// Strings with one object pointer each.
class TStrings : public TPersistent {
public:
    virtual int Count() const = 0;
    virtual String Get(int index) const = 0;
    virtual void* GetObject(int index) const = 0;
    virtual int AddObject(const String& s, void* obj) = 0;
    virtual void Clear() = 0;
    int Add(const String& s) { return AddObject(s, nullptr); }
};

class TStringList : public TStrings {
public:
    int Count() const override { return int(lines_.size()); }
    String Get(int index) const override;
    void* GetObject(int index) const override;
    int AddObject(const String& s, void* obj) override;
    void Clear() override { lines_.clear(); }

private:
    std::vector<std::pair<String, void*>> lines_;
};

// A re-entrant critical section.
class TCriticalSection {
public:
    void Enter() { m_.lock(); }
    void Leave() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

}  // namespace vcl
