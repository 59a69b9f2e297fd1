// A Go program with no imports (it builds without the network), whose own
// functions must come out of a stripped build by name, and whose literals,
// laid side by side without terminators, each stand alone.
package main

var rounds = 3

//go:noinline
func first(n int) int { return n*7 + 1 }

//go:noinline
func second(n int) int {
	if n > 10 {
		return first(n) - 2
	}
	return n
}

type counter struct{ n int }

//go:noinline
func (c *counter) bump() { c.n += second(c.n) }

//go:noinline
func planet(n int) string {
	switch n {
	case 1:
		return "Neptune is windy"
	case 2:
		return "Mars is red and cold"
	}
	return "Venus is hot"
}

func main() {
	c := &counter{}
	for i := 0; i < rounds; i++ {
		c.bump()
	}
	println(c.n, planet(c.n))
}
