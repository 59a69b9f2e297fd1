// Literals without a terminator: Rust passes a string as its address and
// its length, and lays the literals side by side.
use std::io::Write;

#[inline(never)]
fn planet(n: usize) -> &'static str {
    match n {
        1 => "Neptune is windy",
        2 => "Mars is red and cold",
        _ => "Venus is hot",
    }
}

// A static array of &str: pairs of a pointer and a length in data.
static MOONS: [&str; 3] = ["Titan has lakes", "Europa hides an ocean", "Io is volcanic"];

#[inline(never)]
fn moon(n: usize) -> &'static str {
    MOONS[n % 3]
}

#[inline(never)]
fn shout(s: &str) {
    let mut out = std::io::stdout();
    out.write_all(s.as_bytes()).unwrap();
    out.write_all(b"!\n").unwrap();
}

fn main() {
    shout(planet(std::env::args().count()));
    shout(moon(std::env::args().count()));
    shout("SHAPE is circle,R or rect,W,H or tri,A,B,C");
}
