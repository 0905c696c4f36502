"abc" == $$x$$ -- comment
/* block */ OR X'0F' = E'\n'