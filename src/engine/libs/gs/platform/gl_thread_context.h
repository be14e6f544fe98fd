#pragma once

// Device calls from threads other than the one whose context draws. The resource loaders complete archive loads
// on task threads, as a free-threaded device allows; GL needs a current context on the calling thread. Such a
// thread borrows a context of its own that shares the device's objects (textures, buffers, samplers, programs)
// for the length of a scope, and finishes its commands before leaving it, so the drawing context sees complete
// objects. Vertex arrays and framebuffers, which GL does not share, are made where they are bound.
#include <EGL/egl.h>

namespace NZyrEngine
{
// Makes a sharing context current on the calling thread for the scope's length when the thread has none current;
// does nothing on the drawing thread or before the device's context exists.
class CGlThreadScope
{
public:
    CGlThreadScope();
    ~CGlThreadScope();
    CGlThreadScope(const CGlThreadScope&) = delete;
    CGlThreadScope& operator=(const CGlThreadScope&) = delete;

private:
    EGLContext m_borrowed = EGL_NO_CONTEXT;
};

// Names the device's display, configuration and drawing context, which borrowed contexts share with.
void SetGlShareSource(EGLDisplay display, EGLConfig config, EGLContext context);
// Forgets the share source if it is context and destroys the contexts borrowed from it (none may be in use);
// called before context goes.
void DropGlShareSource(EGLContext context);
} // namespace NZyrEngine
