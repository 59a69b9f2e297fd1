// Virtual classes whose methods only their vtables reach, a table of
// callbacks, and a global object built and destroyed by the runtime's
// tables: a stripped build finds these through data alone. No C++ library
// is needed (an i386 build may have none): allocation and the runtime's
// hooks are our own.
extern "C" int printf(const char *, ...);
extern "C" int puts(const char *);
typedef decltype(sizeof 0) size_t;
extern "C" void *malloc(size_t);
extern "C" void free(void *);
extern "C" void abort(void);

void *operator new(size_t n) { return malloc(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
extern "C" void __cxa_pure_virtual() { abort(); }

struct shape {
  virtual ~shape() { puts("a shape goes"); }
  virtual double area() const = 0;
  virtual const char *name() const = 0;
  virtual void describe() const { printf("%s of area %f\n", name(), area()); }
};

struct circle : shape {
  double r;
  explicit circle(double r) : r(r) {}
  ~circle() override { puts("the circle goes"); }
  double area() const override { return 3.14159 * r * r; }
  const char *name() const override { return "circle"; }
};

struct rectangle : shape {
  double w, h;
  rectangle(double w, double h) : w(w), h(h) {}
  ~rectangle() override { puts("the rectangle goes"); }
  double area() const override { return w * h; }
  const char *name() const override { return "rectangle"; }
  void describe() const override { printf("a %f by %f rectangle\n", w, h); }
};

struct square final : rectangle {
  explicit square(double s) : rectangle(s, s) {}
  ~square() override { puts("the square goes"); }
  const char *name() const override { return "square"; }
};

struct triangle : shape {
  double a, b, c;
  triangle(double a, double b, double c) : a(a), b(b), c(c) {}
  double area() const override { return a * b * c / 4.0; }
  const char *name() const override { return "triangle"; }
};

struct logger {
  const char *what;
  explicit logger(const char *w) : what(w) { printf("logging %s starts\n", what); }
  ~logger() { printf("logging %s ends\n", what); }
};
logger global_log("shapes");

static int on_add(int a, int b) { return a + b + 1000; }
static int on_mul(int a, int b) { return a * b - 7; }
static int on_sub(int a, int b) { return a - b * 3; }
static int on_mix(int a, int b) { return (a ^ b) + 17; }
typedef int (*callback)(int, int);
// Reached only through this table.
callback const callbacks[] = {on_add, on_mul, on_sub, on_mix};

__attribute__((noinline)) shape *make(int kind) {
  switch (kind) {
    case 0: return new circle(kind + 1.5);
    case 1: return new rectangle(kind, 2.0);
    case 2: return new square(kind);
    default: return new triangle(kind, 2.0, 3.0);
  }
}

int main(int argc, char **argv) {
  (void)argv;
  shape *s = make(argc);
  s->describe();
  delete s;
  printf("%d\n", callbacks[argc & 3](argc, 5));
  return 0;
}
