// The library's own text class: a heap buffer with a length, conversions,
// search and edit operations, printf-style formatting and wildcard matching.
#pragma once

#include <cstdarg>

class AGStr {
public:
    AGStr();
    AGStr(const char* text);  // null gives an empty string without a buffer
    AGStr(char c);
    AGStr(const char* text, unsigned int count);
    AGStr(const AGStr& other);
    AGStr(int value);
    AGStr(unsigned int value);
    AGStr(double value);
    virtual ~AGStr();

    virtual bool operator!=(const char* text) const;
    virtual bool operator==(const char* text) const;
    virtual int CompareNoCase(const char* text) const;
    virtual AGStr& toStr(AGStr& target) const;  // appends this string to target
    virtual bool Match(const char* pattern, const char* text) const;
    virtual bool Scan(const char*& pattern, const char*& text) const;
    virtual void VarToString(double value);  // "%.16g"

    AGStr& operator=(const char* text);
    AGStr& operator=(char c);
    AGStr& operator=(int value);
    AGStr& operator=(unsigned int value);
    AGStr& operator=(double value);
    AGStr& operator=(const AGStr& other);

    AGStr& operator+=(const AGStr& other);
    AGStr& operator+=(const char* text);
    AGStr& operator+=(char c);
    AGStr& operator+=(double value);
    AGStr& operator+=(int value);
    AGStr& operator+=(unsigned int value);

    AGStr operator+(const AGStr& other) const;
    AGStr operator+(const char* text) const;
    AGStr operator+(char c) const;
    AGStr operator+(unsigned int value) const;
    AGStr operator+(int value) const;
    AGStr operator+(double value) const;

    int GetLength() const;
    operator const char*() const;
    operator char*();
    char* GetChar();
    char operator[](unsigned int position) const;
    char& operator[](unsigned int position);  // lengthens with spaces when needed

    char* GetBufferSetLength(unsigned int length);
    int SetLengthByBuffer();

    AGStr Mid(unsigned int position, unsigned int count) const;
    AGStr Mid(unsigned int position) const;
    AGStr Left(unsigned int count) const;
    AGStr Right(unsigned int count) const;
    AGStr SpanIncluding(const char* set) const;
    AGStr SpanExcluding(const char* set) const;

    void MakeUpper();
    void MakeLower();
    void MakeReverse();

    int Find(char c) const;
    int Find(const char* text) const;
    int Find(char c, unsigned int start) const;
    int Find(const char* text, unsigned int start) const;
    int ReverseFind(char c) const;

    int Insert(unsigned int position, char c);
    int Insert(unsigned int position, const char* text);
    int Delete(unsigned int position, unsigned int count);
    int Remove(char c);
    int Remove(const char* text);
    int Replace(char from, char to);
    int Replace(const char* from, const char* to);

    int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int FormatV(const char* format, va_list args);

    // Reads the whole text as a value of the type letter (C c S s I i L l f d b).
    bool NumericParse(void* out, char type) const;

private:
    void assign(const char* text, unsigned int length);
    void clear();  // no buffer

    int m_length;
    char* m_text;
};

AGStr operator+(double value, const AGStr& s);
AGStr operator+(const char* text, const AGStr& s);
AGStr operator+(char c, const AGStr& s);
AGStr TWFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
