function b = bits(x)
  % The raw bits of a single array, as a column: equal bits, equal values
  % (NaN and the sign of zero included).
  if ~isa(x, 'single')
    error('test:bits', 'expected a single array, got %s', class(x));
  end
  b = typecast(x(:), 'uint32');
end
