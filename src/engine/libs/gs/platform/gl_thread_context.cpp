/*
 * Gives a thread without a current context an EGL context that shares objects with one registered
 * source. The setter and the drop function swap that source under its lock, and the scope's
 * constructor takes the same lock to read it. Each thread caches its context, so later scopes only
 * bind and unbind it.
 */
#include "gs/platform/gl_thread_context.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <mutex>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The share source and the contexts made for other threads. A thread keeps its context between scopes and finds
// it again by the source's generation, which changes whenever the source does.
struct SShareSource
{
    std::mutex lock;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    unsigned generation = 0;
    std::vector<EGLContext> made;
};

SShareSource& Source()
{
    static SShareSource source;
    return source;
}

struct SThreadContext
{
    EGLContext context = EGL_NO_CONTEXT;
    unsigned generation = 0;
};
// Replacing the source does not clear this handle, which may then name a destroyed context. Made
// at generation 1, it fails the comparison at generation 2 and a new context is made.
thread_local SThreadContext t_context;
} // namespace

CGlThreadScope::CGlThreadScope()
{
    // A nested scope also returns here with m_borrowed empty, so its destructor leaves the outer
    // scope's context current.
    if (eglGetCurrentContext() != EGL_NO_CONTEXT)
        return;
    SShareSource& source = Source();
    std::lock_guard<std::mutex> hold(source.lock);
    if (source.context == EGL_NO_CONTEXT)
        return;
    if (t_context.context == EGL_NO_CONTEXT || t_context.generation != source.generation)
    {
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};
        // EGL keeps the bound API per thread and starts with OpenGL ES, so each new thread must
        // select desktop GL before creating its context.
        eglBindAPI(EGL_OPENGL_API);
        const EGLContext made = eglCreateContext(source.display, source.config, source.context, attributes);
        if (made == EGL_NO_CONTEXT)
            return;
        source.made.push_back(made);
        t_context = {made, source.generation};
    }
    if (eglMakeCurrent(source.display, EGL_NO_SURFACE, EGL_NO_SURFACE, t_context.context) == EGL_TRUE)
        m_borrowed = t_context.context;
}

CGlThreadScope::~CGlThreadScope()
{
    if (m_borrowed == EGL_NO_CONTEXT)
        return;
    // Another context may read these objects as soon as the scope ends.
    glFinish();
    eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

namespace
{
void ReplaceSource(SShareSource& source, EGLDisplay display, EGLConfig config, EGLContext context)
{
    // Must run before display is overwritten, since these contexts belong to the old one.
    for (EGLContext made : source.made)
        eglDestroyContext(source.display, made);
    source.made.clear();
    source.display = display;
    source.config = config;
    source.context = context;
    ++source.generation;
}
} // namespace

void SetGlShareSource(EGLDisplay display, EGLConfig config, EGLContext context)
{
    SShareSource& source = Source();
    std::lock_guard<std::mutex> hold(source.lock);
    ReplaceSource(source, display, config, context);
}

void DropGlShareSource(EGLContext context)
{
    SShareSource& source = Source();
    std::lock_guard<std::mutex> hold(source.lock);
    // A late drop of an already replaced context changes nothing.
    if (source.context == context)
        ReplaceSource(source, EGL_NO_DISPLAY, nullptr, EGL_NO_CONTEXT);
}
} // namespace NZyrEngine
