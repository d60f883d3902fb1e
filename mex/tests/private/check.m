function check(condition, varargin)
  % Fails the test with a formatted message unless condition holds.
  if ~(islogical(condition) || isnumeric(condition)) || isempty(condition) || ~all(condition(:))
    error('test:failed', varargin{:});
  end
end
